/* A program of a library user, built against the installed files only. */
#include <libzelvo/libzelvo.h>
#include <stdio.h>

/* Finding no camera still exits with 0; a failed init or listing gives 1. */
int main(void) {
  zelvo_context *ctx = NULL;
  zelvo_device **list = NULL;
  int n = 0;
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_init");
    return 1;
  }
  r = zelvo_get_device_list(ctx, &list);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_get_device_list");
    zelvo_exit(ctx);
    return 1;
  }
  while (list[n]) n++;
  /* The NULL-terminated list must be counted before it is freed here, while its context still
     exists. */
  zelvo_free_device_list(list, 1);
  zelvo_exit(ctx);
  /* None of these calls takes the context, so they can follow zelvo_exit. */
  printf("c consumer: %d camera(s); %s\n", n, zelvo_strerror(ZELVO_ERROR_ACCESS));
  printf("library version %s\n", zelvo_version());
#ifdef PACKAGE_VERSION
  printf("package version %s\n", PACKAGE_VERSION);
#endif
  return 0;
}
