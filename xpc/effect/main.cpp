// The plug-in service: the host starts this process and makes its effect instances in it.
#include <FxPrincipal.h>

int main() {
  FxPrincipal::startServicePrincipal();
  return 0;
}
