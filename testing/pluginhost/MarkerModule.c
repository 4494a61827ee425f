/* A shared object that leaves a mark when it is loaded: its constructor
   writes the file named by MIXLOOM_MARKER_FILE. The plug-in host program's
   tests lay it out as a VST3 bundle and ask for it to be loaded, to see
   whether any code of a request ran. With MIXLOOM_MARKER_STDERR_BYTES it
   also writes that many bytes to standard error at every load, as some
   plug-ins of other makers do. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark(void) {
  const char* chatter = getenv("MIXLOOM_MARKER_STDERR_BYTES");
  if (chatter != NULL) {
    static char line[4096];
    memset(line, 'x', sizeof line);
    long left = atol(chatter);
    while (left > 0) {
      const long size = left < (long)sizeof line ? left : (long)sizeof line;
      const ssize_t written = write(2, line, (size_t)size);
      if (written <= 0) break;
      left -= written;
    }
  }
  const char* path = getenv("MIXLOOM_MARKER_FILE");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fputs("loaded\n", file);
  fclose(file);
}
