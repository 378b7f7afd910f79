// Python method load_model: replaces the engine's model with one loaded from a path.
#include "binding/method_registry.h"

#include "engine/model_loading.h"
#include "engine/zir_engine.h"

namespace zir::binding {

namespace {

const MethodRegistration load_model_method{
    "load_model", Borrow::Exclusive, {arg("path")}, "Load model from path",
    [](ZirEngine& engine, const std::string& path) -> Result<bool> { return load_model(engine.model, path); }};

}  // namespace

}  // namespace zir::binding
