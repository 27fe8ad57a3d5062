// Stand-in until the preparation (Developer Mode, disk image) is built.
#include "pavoret-apple/prepare.h"

namespace pavoret::apple {

ostrel::Task<Text<void>> prepare_core_device(DeviceLink&, std::string) {
    co_return std::unexpected(std::string("Preparing the device (Developer Mode, disk image) is not in this build yet."));
}

}  // namespace pavoret::apple
