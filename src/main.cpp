// Orvane: a local platform for AI agents.
int main() { return 0; }
