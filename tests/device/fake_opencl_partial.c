/* A driver library with only the first entry point the device calls: the
   loader must refuse it rather than leave holes in its table. */
int clGetPlatformIDs(unsigned count, void **platforms, unsigned *found) {
  (void)count;
  (void)platforms;
  if (found) *found = 1;
  return 0;
}
