#include "src/lib/app.hpp"

int main(int argc, char** argv) { return app_lib::run(argc, argv); }
