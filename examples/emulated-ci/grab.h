/* The application's camera code: what its tests exercise against emulated
 * cameras, without any test code in it. */
#ifndef GRAB_H
#define GRAB_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the first camera, streams width x height (any format, any rate),
 * takes `count` frames by polling and reports on `out`. 0 when all came, 1
 * on a failure (reported as well). */
int grab(int count, int width, int height, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
