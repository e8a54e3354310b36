/*
 * Looks up shader functions by name and keeps the process-wide list that default libraries are
 * made from. Definitions are validated before they enter that list, and readers get a copy, so a
 * library doesn't change when more functions are registered later.
 */
#include <tarvel/metal/MTLLibrary.h>

#include <algorithm>
#include <mutex>

namespace {

struct BundleRegistry {
  std::mutex mutex;  // guards `functions`
  std::vector<MTLFunctionDefinition> functions;
};

// Made on first use, so that registrations from other units' static initialisers find it.
BundleRegistry& bundleRegistry() {
  // Never deleted, so code running at exit can still use it.
  static BundleRegistry* registry = new BundleRegistry;
  return *registry;
}

}  // namespace

std::vector<std::string> MTLLibrary::functionNames() const {
  std::vector<std::string> names;
  for (const auto& f : functions_) names.push_back(f.name);
  return names;
}

// The first match wins if a list holds the same name twice; an unknown name gives null.
std::shared_ptr<MTLFunction> MTLLibrary::newFunctionWithName(const std::string& name) const {
  for (const auto& f : functions_) {
    if (f.name == name) return std::make_shared<MTLFunction>(device_, f);
  }
  return nullptr;
}

// Exactly the function pointer that matches the type must be set, and argument indices must fit
// the binding tables. An empty argument list passes.
bool MTLFunctionDefinitionIsValid(const MTLFunctionDefinition& d) {
  if (d.name.empty() || d.varyingCount > kMTLMaxVaryings) return false;
  if (d.functionType == MTLFunctionTypeVertex) {
    if (d.vertex == nullptr || d.fragment != nullptr) return false;
  } else if (d.functionType == MTLFunctionTypeFragment) {
    if (d.fragment == nullptr || d.vertex != nullptr) return false;
  } else {
    return false;
  }
  return std::all_of(d.arguments.begin(), d.arguments.end(), [](const MTLFunctionArgument& a) {
    return a.kind == MTLArgumentKind::Buffer ? a.index < kMTLMaxBufferBindings
                                             : a.index < kMTLMaxTextureBindings;
  });
}

bool MTLRegisterBundleFunction(MTLFunctionDefinition definition) {
  if (!MTLFunctionDefinitionIsValid(definition)) return false;
  auto& registry = bundleRegistry();
  std::lock_guard guard(registry.mutex);
  for (const auto& f : registry.functions) {
    // The earlier registration stays in place; the caller learns of the clash from the false
    // result.
    if (f.name == definition.name) return false;
  }
  registry.functions.push_back(std::move(definition));
  return true;
}

std::vector<MTLFunctionDefinition> MTLBundleFunctions() {
  auto& registry = bundleRegistry();
  std::lock_guard guard(registry.mutex);
  return registry.functions;
}
