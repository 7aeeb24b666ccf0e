# Conflict explanations: field differences decoded by the codec, and how they are shown.
pellory_test(explain_test SOURCES unit/explain_test.cpp DEPS pellory_engine)
