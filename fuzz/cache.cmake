# The listing cache reader: a file beside the state that anything may have damaged.
pellory_fuzzer(listing_cache_fuzz SOURCES listing_cache_fuzz.cpp DEPS pellory_engine)
