// vornell: starts the active version of vornell-app.
int main() { return 1; }
