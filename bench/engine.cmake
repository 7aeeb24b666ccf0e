pellory_bench(engine_bench SOURCES engine_bench.cpp DEPS pellory_engine pellory_engine)
