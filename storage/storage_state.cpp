/*
 * Hands callers one shared state object, built on the first call.
 */
#include "storage/storage_state.h"

namespace storage {

StorageState &State() {
  static StorageState state;
  return state;
}

}  // namespace storage
