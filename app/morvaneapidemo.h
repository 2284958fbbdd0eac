// The application object: start-up and end of the windowed program.
#pragma once

namespace morvane {

class CMorvaneAPIDemoApp {
  public:
    // Creates the Qt application, shows the main dialog and runs until it closes.
    static int Run(int argc, char** argv);
};

}  // namespace morvane
