#pragma once
// How the process's allocator treats large buffers such as images.

namespace fotaro {

// Freed image buffers stay with the allocator for the next render instead of
// going back to the system: fresh pages cost a fault each on first touch,
// which made a copy of a 1800 x 2400 image take several times as long as the
// copying itself. The program calls it once at start.
void keep_image_memory_for_reuse();

}  // namespace fotaro
