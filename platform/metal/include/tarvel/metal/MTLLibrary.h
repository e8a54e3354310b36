// Shader libraries and their functions. The bundle's default library holds the functions that
// the program's shader code registered (MTLRegisterBundleFunction, at static-initialisation
// time); a device's newDefaultLibrary() serves them. Tests may build libraries of their own.
//
// Threads: registration and look-ups are thread-safe; libraries and functions are immutable.
#pragma once

#include <tarvel/metal/MTLShaderABI.h>
#include <tarvel/metal/MTLTypes.h>

#include <memory>
#include <string>
#include <vector>

class MTLDevice;

class MTLFunction {
 public:
  MTLFunction(std::shared_ptr<MTLDevice> device, MTLFunctionDefinition definition)
      : device_(std::move(device)), definition_(std::move(definition)) {}

  const std::string& name() const { return definition_.name; }
  MTLFunctionType functionType() const { return definition_.functionType; }
  const std::shared_ptr<MTLDevice>& device() const { return device_; }
  const MTLFunctionDefinition& definition() const { return definition_; }

 private:
  std::shared_ptr<MTLDevice> device_;
  MTLFunctionDefinition definition_;
};

class MTLLibrary {
 public:
  MTLLibrary(std::shared_ptr<MTLDevice> device, std::vector<MTLFunctionDefinition> functions)
      : device_(std::move(device)), functions_(std::move(functions)) {}

  const std::shared_ptr<MTLDevice>& device() const { return device_; }
  std::vector<std::string> functionNames() const;
  // The function of that name, or null.
  std::shared_ptr<MTLFunction> newFunctionWithName(const std::string& name) const;

 private:
  std::shared_ptr<MTLDevice> device_;
  std::vector<MTLFunctionDefinition> functions_;
};

// Whether a definition is well formed: a name, the entry point of its type, indices and
// varying counts inside the device's limits. Registration and libraries take only those.
bool MTLFunctionDefinitionIsValid(const MTLFunctionDefinition& definition);

// Adds a function to the bundle's default library. False (and nothing added) when the
// definition is not valid or the name is taken.
bool MTLRegisterBundleFunction(MTLFunctionDefinition definition);

// The bundle's functions, in registration order.
std::vector<MTLFunctionDefinition> MTLBundleFunctions();
