/* grab COUNT [WIDTH HEIGHT]: the application itself. */
#include <stdio.h>
#include <stdlib.h>

#include "grab.h"

int main(int argc, char **argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1;
  int width = argc > 3 ? atoi(argv[2]) : 640;
  int height = argc > 3 ? atoi(argv[3]) : 480;
  return grab(count, width, height, stdout);
}
