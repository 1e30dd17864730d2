/* The floor: a static program that does nothing. Its time is what starting any process costs. */
int main(void) {
  return 0;
}
