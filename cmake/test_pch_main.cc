// Carries the test framework's precompiled header that every test reuses.
int main() {
  return 0;
}
