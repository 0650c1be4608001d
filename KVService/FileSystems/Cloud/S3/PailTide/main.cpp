// The PailTide service program.
int main() { return 0; }
