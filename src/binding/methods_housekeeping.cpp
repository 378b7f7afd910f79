// Python methods of the engine's housekeeping: clear, stats, doc_count, has_model, get_backend,
// set_backend and get_doc_ids.
#include "binding/method_registry.h"

#include "engine/housekeeping.h"

namespace zir::binding {

namespace {

// An empty parameter list registers the method as METH_NOARGS, called through the frame's noargs.
// clear changes the engine, so it takes the exclusive borrow and a non-const ZirEngine&.
const MethodRegistration clear_method{
    "clear", Borrow::Exclusive, {},
    "Clear all indexed documents. Part 7: when backend is obx_dropin, drop hybrid_engine.",
    [](ZirEngine& engine) { clear_engine(engine); }};

// The read-only queries here take the shared borrow. Registration rejects a shared borrow whose
// body takes a non-const ZirEngine&. Their results become Python objects only after the borrow is
// released.
const MethodRegistration stats_method{
    "stats", Borrow::Shared, {}, "Get index statistics",
    [](const ZirEngine& engine) { return engine_stats(engine); }};

const MethodRegistration doc_count_method{
    "doc_count", Borrow::Shared, {}, "Get number of indexed documents",
    [](const ZirEngine& engine) { return doc_count(engine); }};

const MethodRegistration has_model_method{
    "has_model", Borrow::Shared, {}, "Check if model is loaded",
    [](const ZirEngine& engine) { return has_model(engine); }};

const MethodRegistration get_backend_method{
    "get_backend", Borrow::Shared, {}, "Part 2: Get current backend (\"crystalline\" or \"obx_dropin\").",
    [](const ZirEngine& engine) { return get_backend(engine); }};

// A missing backend argument fails while the slots are filled, before the receiver check and the
// borrow.
const MethodRegistration set_backend_method{
    "set_backend", Borrow::Exclusive, {arg("backend")}, "Part 2/7: Set backend (e.g. \"obx_dropin\").",
    [](ZirEngine& engine, const std::string& backend) { set_backend(engine, backend); }};

const MethodRegistration get_doc_ids_method{
    "get_doc_ids", Borrow::Shared, {}, "Get all document IDs",
    [](const ZirEngine& engine) { return get_doc_ids(engine); }};

}  // namespace

}  // namespace zir::binding
