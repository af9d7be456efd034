// vornell-app entry.
int main() { return 0; }
