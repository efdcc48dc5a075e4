// An executable past 1 MiB: initialised data keeps its bytes in the file.
static volatile const unsigned char padding[1200000] = {1};
int main(void) { return padding[0] - 1; }
