# The VTODO readers on arbitrary object text, with the cancel and read-back invariants.
pellory_fuzzer(vtodo_fuzz SOURCES vtodo_fuzz.cpp DEPS pellory_engine)
