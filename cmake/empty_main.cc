// The one source of the targets that only make a precompiled header for others to reuse.
int main() { return 0; }
