// The source of the test binaries' precompiled headers; it holds nothing else.
