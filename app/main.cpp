// Process entry: hands control to AppKit, which loads the main interface file (creating the
// application delegate and the main window) and runs the main queue until the application quits.
#include "platform/appkit/AppKit.h"

int main(int argc, char* argv[]) {
  NSApplicationMain(argc, argv);
  return 0;
}
