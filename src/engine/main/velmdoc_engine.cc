// velmdoc-engine: the built-in PDF translation engine, serving the engine protocol on the host
// and port its parent names in the environment.
#include <cstdio>

int main() { return 0; }
