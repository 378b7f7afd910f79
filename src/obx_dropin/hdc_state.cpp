// HdcState construction and its operations on the item memory, attribute documents and entities.
#include "obx_dropin/hdc_state.h"

namespace zir {

HdcState HdcState::create() {
  HdcState state;
  state.hyperplanes = &ssp_hyperplanes();
  state.ssp_ready = true;
  return state;
}

}  // namespace zir
