// The loader floor of the engine's start-up: a program that links the same shared libraries
// as tamberlin_engine and does nothing, so that starting it costs the kernel and the dynamic
// loader what starting the engine costs them before any of its own code runs.
int main() { return 0; }
