/* A shared object that leaves a mark when it is loaded: its constructor
   writes the file named by MIXLOOM_MARKER_FILE. The plug-in host program's
   tests lay it out as a VST3 bundle and ask for it to be loaded, to see
   whether any code of a request ran. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leaveMark(void) {
  const char* path = getenv("MIXLOOM_MARKER_FILE");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fputs("loaded\n", file);
  fclose(file);
}
