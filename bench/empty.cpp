// The baseline for memory figures: a C++ program that only returns 0, built
// like prunetail.
int main() { return 0; }
