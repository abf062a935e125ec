// The source of the target that builds the tests' precompiled Qt Core headers.
