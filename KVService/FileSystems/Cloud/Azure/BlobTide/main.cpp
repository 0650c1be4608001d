// The BlobTide service program.
int main() { return 0; }
