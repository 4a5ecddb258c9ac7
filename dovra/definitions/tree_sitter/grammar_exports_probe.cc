// An executable that links nothing but the grammar exports; the test reads its dynamic symbols.
int main() {
  return 0;
}
