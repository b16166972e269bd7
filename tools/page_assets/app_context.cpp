// The generated application context.
#include "page_assets/app_context.h"

namespace tarn {

const AppContext& app_context() {
  static const AppContext context = generate_app_context();
  return context;
}

}  // namespace tarn
