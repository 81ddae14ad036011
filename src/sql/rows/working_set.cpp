/*
 * Installs in each set a hook that spills the others through plain pointers, so linked sets must
 * not move.
 */
#include "sql/rows/working_set.h"

namespace rivul::sql {

void link_working_sets(const std::vector<WorkingSetBase*>& sets) {
  for (WorkingSetBase* self : sets) {
    self->pressure_hook_ = [self, sets] {
      for (WorkingSetBase* other : sets) {
        if (other != self && other->can_spill_()) other->spill_all_();
      }
    };
  }
}

}  // namespace rivul::sql
