# The write journal beside the state: a file a killed run or a full disk may have cut short.
pellory_fuzzer(journal_fuzz SOURCES journal_fuzz.cpp DEPS pellory_engine)
