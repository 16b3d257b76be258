#include "update/update_log.h"

namespace fotaro::update {

Logger& update_log() {
    static Logger log("fotaro.update");
    return log;
}

}  // namespace fotaro::update
