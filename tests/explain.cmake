# Conflict and failure explanations: the data the engine gives and the command line's words.
pellory_test(explain_test SOURCES unit/explain_test.cpp DEPS pellory_cli_words)
