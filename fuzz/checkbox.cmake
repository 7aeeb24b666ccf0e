pellory_fuzzer(checkbox_fuzz SOURCES checkbox_fuzz.cpp DEPS pellory_engine)
