#include "app/CTrelvoUIApp.h"

int main(int argc, char** argv) {
    trelvo::CTrelvoUIApp app(argc, argv);
    return app.InitInstance();
}
