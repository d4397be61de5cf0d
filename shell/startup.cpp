#include "shell/startup.h"

#include "shell/floating.h"
#include "shell/messages.h"

void start_up() {
    platform_take_over_standard_streams();
    set_floating_point_precision();
    prepare_messages();  // before any event can arrive
    platform_install_event_handler(handle_console_event);
    // Flags cleared once more and every exception masked, just before the run.
    mask_floating_point_exceptions();
}

void handle_console_event(PlatformEvent event) {
    size_t length;
    const char* line = event_message(event, &length);
    (void)platform_write(PLATFORM_ERROR, line, length);
    switch (event) {
    case EVENT_INTERRUPT: platform_exit_interrupted();
    case EVENT_BREAK: platform_exit(1);
    case EVENT_CLOSE: platform_exit(2);
    }
    platform_exit(2);
}
