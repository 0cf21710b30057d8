// Carries a precompiled header that other targets reuse; never run.
int main() {
  return 0;
}
