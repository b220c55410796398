/* A weston module for window tests on the headless backend, which has no input devices at all:
 * it adds a seat with a pointer and a keyboard and moves, clicks and types on it as a person
 * would, on commands read from a Unix socket. Events go through the compositor's own input path
 * (focus, click-to-activate, pointer constraints, relative motion), so a client sees them as real
 * input: a click is a user gesture for the page.
 *
 *   weston --backend=headless-backend.so --modules=/path/weston_input.so
 *   with WESTON_INPUT_SOCKET=/path/to/socket in weston's environment.
 *
 * One command per connection, one line; the answer is one line ("ok", a result or "error: ...").
 *   pointer X Y              the pointer to (X, Y) of the compositor's space
 *   pointer-in TITLE|X Y     the pointer to (X, Y) of the window titled TITLE (its geometry, the
 *                            shadows of client-side decorations left out)
 *   move DX DY               a relative motion
 *   click                    the left button pressed and released
 *   key A+B+...              the keys pressed in order and released in reverse (names below)
 *   window TITLE             "X Y WIDTH HEIGHT fullscreen|windowed activated|inactive" of the
 *                            window titled TITLE, or "none"
 *   windows                  the titles of all windows, separated by "|"
 */

#include <libweston-desktop/libweston-desktop.h>
#include <libweston/libweston.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The seat and input notifications libweston exports to its backends; their declarations are not
 * among its installed headers. */
void weston_seat_init(struct weston_seat* seat, struct weston_compositor* compositor, const char* seat_name);
int weston_seat_init_pointer(struct weston_seat* seat);
int weston_seat_init_keyboard(struct weston_seat* seat, struct xkb_keymap* keymap);
void weston_seat_release(struct weston_seat* seat);
void notify_motion(struct weston_seat* seat, const struct timespec* time, struct weston_pointer_motion_event* event);
void notify_motion_absolute(struct weston_seat* seat, const struct timespec* time, double x, double y);
void notify_button(
    struct weston_seat* seat, const struct timespec* time, int32_t button, enum wl_pointer_button_state state);
void notify_key(struct weston_seat* seat, const struct timespec* time, uint32_t key, enum wl_keyboard_key_state state,
    enum weston_key_state_update update_state);
void notify_pointer_frame(struct weston_seat* seat);

WL_EXPORT int wet_module_init(struct weston_compositor* compositor, int* argc, char* argv[]);

// One per loaded module: wet_module_init allocates it and on_compositor_destroyed frees it. The
// event sources and the destroy listener keep its address, and the seat is embedded in it, so it
// must not move or be freed earlier.
struct input {
    struct weston_compositor* compositor;
    struct weston_seat seat;
    struct wl_event_source* listening;
    int listen_fd;
    char* socket_path;
    struct wl_listener destroyed;
};

// The state of one client between readable events, since a line may arrive in pieces. It is
// allocated zeroed in on_connection and lives until close_connection.
struct connection {
    struct input* input;
    struct wl_event_source* source;
    int fd;
    // Bytes held in line, at most 511: each read leaves one byte free for the terminating NUL.
    size_t length;
    char line[512];
};

// Names are matched exactly, case included. The plus key needs a word because "+" separates the
// keys of a command; it stands for the "=" key and adds no shift, so "ctrl+plus" presses just two
// keys.
static const struct {
    const char* name;
    uint32_t code;
} key_names[] = {
    {"Escape", KEY_ESC},
    {"Return", KEY_ENTER},
    {"Tab", KEY_TAB},
    {"space", KEY_SPACE},
    {"F4", KEY_F4},
    {"F11", KEY_F11},
    {"ctrl", KEY_LEFTCTRL},
    {"alt", KEY_LEFTALT},
    {"shift", KEY_LEFTSHIFT},
    {"super", KEY_LEFTMETA},
    {"plus", KEY_EQUAL},
    {"minus", KEY_MINUS},
    {"0", KEY_0},
};

// Returns 1 and stores the code when the name is known; otherwise returns 0 and leaves the code as
// it was.
static int key_code(const char* name, uint32_t* code)
{
    for (size_t i = 0; i < sizeof key_names / sizeof key_names[0]; i++) {
        if (strcmp(key_names[i].name, name) == 0) {
            *code = key_names[i].code;
            return 1;
        }
    }
    return 0;
}

// Finds a window by its exact title. When several share the title, the first in the compositor's
// view list wins; a window without a title is passed over, and NULL means no match.
static struct weston_view* window_view(struct input* input, const char* title)
{
    struct weston_view* view;
    wl_list_for_each(view, &input->compositor->view_list, link)
    {
        // The title is read from the desktop surface, so views of other surfaces have to be
        // skipped before asking for it.
        if (!weston_surface_is_desktop_surface(view->surface))
            continue;
        struct weston_desktop_surface* surface = weston_surface_get_desktop_surface(view->surface);
        const char* its_title = weston_desktop_surface_get_title(surface);
        if (its_title && strcmp(its_title, title) == 0)
            return view;
    }
    return NULL;
}

// The frame notification closes the group of pointer events, which tells clients that the motion
// is complete and can be handled.
static void move_pointer_to(struct input* input, double x, double y)
{
    struct timespec now;
    weston_compositor_get_time(&now);
    notify_motion_absolute(&input->seat, &now, x, y);
    notify_pointer_frame(&input->seat);
}

// Runs one command and puts its answer, without a line end, in the answer buffer. The line must be
// writable: "pointer-in" and "key" cut it up in place, so the caller can't rely on its text
// afterwards.
static void run_command(struct input* input, char* line, char* answer, size_t size)
{
    struct timespec now;
    weston_compositor_get_time(&now);
    // Set before the branches, so that the ones that merely send events need no answer of their
    // own; queries and errors overwrite it.
    snprintf(answer, size, "ok");
    double x = 0;
    double y = 0;
    int used = 0;
    // The %n count is not part of sscanf's result, so 2 means that both numbers were read. For
    // "pointer 10 20" used becomes 13, where the line ends; with " x" appended, the character at
    // 13 is a space and the command is refused.
    if (sscanf(line, "pointer %lf %lf%n", &x, &y, &used) == 2 && line[used] == '\0') {
        move_pointer_to(input, x, y);
    } else if (strncmp(line, "pointer-in ", 11) == 0) {
        // The last bar separates title and position, so a title may itself contain bars:
        // "pointer-in a|b|5 6" means (5, 6) in the window "a|b". The bar is then overwritten with
        // NUL to end the title.
        char* bar = strrchr(line, '|');
        // Here used counts from the character after the bar, hence the extra 1: for "|5 6" it is
        // 3, and bar[4] must be the end of the line.
        if (!bar || sscanf(bar + 1, "%lf %lf%n", &x, &y, &used) != 2 || bar[1 + used] != '\0') {
            snprintf(answer, size, "error: pointer-in TITLE|X Y");
            return;
        }
        *bar = '\0';
        struct weston_view* view = window_view(input, line + 11);
        if (!view) {
            snprintf(answer, size, "error: no window titled %s", line + 11);
            return;
        }
        // The geometry's origin is the window's offset inside its surface. With an origin of (20,
        // 20), a command for (5, 5) means the surface point (25, 25), which the view then maps to
        // the compositor's space.
        struct weston_geometry geometry
            = weston_desktop_surface_get_geometry(weston_surface_get_desktop_surface(view->surface));
        float global_x = 0;
        float global_y = 0;
        weston_view_to_global_float(view, (float)(geometry.x + x), (float)(geometry.y + y), &global_x, &global_y);
        move_pointer_to(input, global_x, global_y);
    } else if (sscanf(line, "move %lf %lf%n", &x, &y, &used) == 2 && line[used] == '\0') {
        // The mask announces relative deltas only, with no absolute position. Both the accelerated
        // and the unaccelerated pair get the same numbers, so a client sees the requested distance
        // whichever pair it reads.
        struct weston_pointer_motion_event motion = {
            .mask = WESTON_POINTER_MOTION_REL | WESTON_POINTER_MOTION_REL_UNACCEL,
            .time = now,
            .dx = x,
            .dy = y,
            .dx_unaccel = x,
            .dy_unaccel = y,
        };
        notify_motion(&input->seat, &now, &motion);
        notify_pointer_frame(&input->seat);
    } else if (strcmp(line, "click") == 0) {
        // The click lands wherever the pointer already is, so a command that moves it has to come
        // first. Press and release go in separate frames, and the clock is read again so that the
        // release carries its own time.
        notify_button(&input->seat, &now, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        notify_pointer_frame(&input->seat);
        weston_compositor_get_time(&now);
        notify_button(&input->seat, &now, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        notify_pointer_frame(&input->seat);
    } else if (strncmp(line, "key ", 4) == 0) {
        uint32_t codes[8];
        size_t count = 0;
        // All names are resolved before the first key is pressed, so an error in the middle of the
        // list leaves no key held down.
        for (char* name = strtok(line + 4, "+"); name; name = strtok(NULL, "+")) {
            // The count is checked first, which keeps key_code from writing past the eight codes:
            // a ninth name ends in the error.
            if (count == sizeof codes / sizeof codes[0] || !key_code(name, &codes[count])) {
                snprintf(answer, size, "error: unknown key or too many keys: %s", name);
                return;
            }
            count++;
        }
        // For "ctrl+shift+Tab" the modifiers go down first and are still held when Tab is pressed;
        // the release runs Tab, shift, ctrl. The automatic update lets libweston derive the
        // modifier state from these keys.
        for (size_t i = 0; i < count; i++)
            notify_key(&input->seat, &now, codes[i], WL_KEYBOARD_KEY_STATE_PRESSED, STATE_UPDATE_AUTOMATIC);
        weston_compositor_get_time(&now);
        // Counts down from count to 1 and uses i - 1, because an unsigned index can't fall below
        // zero to end the loop.
        for (size_t i = count; i > 0; i--)
            notify_key(&input->seat, &now, codes[i - 1], WL_KEYBOARD_KEY_STATE_RELEASED, STATE_UPDATE_AUTOMATIC);
    } else if (strncmp(line, "window ", 7) == 0) {
        struct weston_view* view = window_view(input, line + 7);
        // A missing window is a normal answer here, unlike in "pointer-in", so a caller can poll
        // until a window appears or goes away.
        if (!view) {
            snprintf(answer, size, "none");
            return;
        }
        struct weston_desktop_surface* surface = weston_surface_get_desktop_surface(view->surface);
        struct weston_geometry geometry = weston_desktop_surface_get_geometry(surface);
        float global_x = 0;
        float global_y = 0;
        // Maps the geometry's origin, not the surface's, so the reported position is the corner
        // that "pointer-in" calls (0, 0). The answer drops the fractions.
        weston_view_to_global_float(view, (float)geometry.x, (float)geometry.y, &global_x, &global_y);
        snprintf(answer, size, "%d %d %d %d %s %s", (int)global_x, (int)global_y, geometry.width, geometry.height,
            weston_desktop_surface_get_fullscreen(surface) ? "fullscreen" : "windowed",
            weston_desktop_surface_get_activated(surface) ? "activated" : "inactive");
    } else if (strcmp(line, "windows") == 0) {
        size_t written = 0;
        // Clears the preset "ok", so that with no windows the answer is an empty line.
        answer[0] = '\0';
        struct weston_view* view;
        wl_list_for_each(view, &input->compositor->view_list, link)
        {
            if (!weston_surface_is_desktop_surface(view->surface))
                continue;
            const char* title = weston_desktop_surface_get_title(weston_surface_get_desktop_surface(view->surface));
            // The bar goes in front of a title once something has been written: "a" then "b" makes
            // written 1, then 3, and the answer "a|b".
            int n = snprintf(answer + written, size - written, "%s%s", written ? "|" : "", title ? title : "");
            // A title that doesn't fit ends the list, cut off but still terminated. Because
            // written is not advanced then, it stays below size and the subtraction above can't
            // wrap.
            if (n < 0 || (size_t)n >= size - written)
                break;
            written += (size_t)n;
        }
    } else {
        snprintf(answer, size, "error: unknown command: %s", line);
    }
}

// The source is removed while its descriptor is still open, and the memory goes last. Callers must
// return without touching the connection again.
static void close_connection(struct connection* connection)
{
    wl_event_source_remove(connection->source);
    close(connection->fd);
    free(connection);
}

// Collects bytes until a line is complete, runs it, answers and closes. It runs on the
// compositor's own event loop, so it must return as soon as no more input is waiting.
static int on_readable(int fd, uint32_t mask, void* data)
{
    struct connection* connection = data;
    (void)mask;
    for (;;) {
        ssize_t got = read(fd, connection->line + connection->length, sizeof connection->line - 1 - connection->length);
        if (got < 0 && errno == EINTR)
            continue;
        // Nothing more for now: the partial line stays in the connection and the next readable
        // event continues after it.
        if (got < 0 && errno == EAGAIN)
            return 0;
        // The peer closed before finishing its line, or the read failed; the command is dropped
        // without an answer.
        if (got <= 0) {
            close_connection(connection);
            return 0;
        }
        connection->length += (size_t)got;
        connection->line[connection->length] = '\0';
        char* end = strchr(connection->line, '\n');
        // Reads on while there is room. A full buffer of 511 bytes is taken as the command even
        // without a newline, since another read would ask for zero bytes and its result would look
        // like a closed peer.
        if (!end && connection->length < sizeof connection->line - 1)
            continue;
        if (end)
            *end = '\0';
        char answer[1024];
        run_command(connection->input, connection->line, answer, sizeof answer);
        size_t length = strlen(answer);
        // The newline replaces the terminating NUL, so it fits even after an answer of 1023
        // characters; the write goes by length and needs no NUL.
        answer[length++] = '\n';
        // The answer is short and the peer waits for it: a blocking write is fine here.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (write(fd, answer, length) < 0)
            weston_log("weston_input: the answer was not sent: %s\n", strerror(errno));
        close_connection(connection);
        return 0;
    }
}

static int on_connection(int fd, uint32_t mask, void* data)
{
    struct input* input = data;
    (void)mask;
    // The client socket has to be non-blocking, because on_readable reads until EAGAIN and a
    // blocking read would stall the whole compositor.
    int client = accept4(fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return 0;
    struct connection* connection = calloc(1, sizeof *connection);
    if (!connection) {
        close(client);
        return 0;
    }
    connection->input = input;
    connection->fd = client;
    connection->source = wl_event_loop_add_fd(
        wl_display_get_event_loop(input->compositor->wl_display), client, WL_EVENT_READABLE, on_readable, connection);
    return 0;
}

// Undoes wet_module_init when the compositor goes away. The socket path is needed for the unlink
// before it is freed, and the struct goes last because it contains both the seat and this
// listener.
static void on_compositor_destroyed(struct wl_listener* listener, void* data)
{
    struct input* input = wl_container_of(listener, input, destroyed);
    (void)data;
    wl_event_source_remove(input->listening);
    close(input->listen_fd);
    unlink(input->socket_path);
    free(input->socket_path);
    weston_seat_release(&input->seat);
    free(input);
}

WL_EXPORT int wet_module_init(struct weston_compositor* compositor, int* argc, char* argv[])
{
    (void)argc;
    (void)argv;
    const char* path = getenv("WESTON_INPUT_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    // The length must be below the size of sun_path, which leaves room for the NUL that strcpy
    // adds.
    if (!path || strlen(path) >= sizeof address.sun_path) {
        weston_log("weston_input: WESTON_INPUT_SOCKET must name the command socket\n");
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path);
    if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) < 0 || listen(fd, 8) < 0) {
        weston_log("weston_input: cannot listen on %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }

    struct input* input = calloc(1, sizeof *input);
    if (!input) {
        close(fd);
        return -1;
    }
    input->compositor = compositor;
    input->listen_fd = fd;
    // A copy, because the path is needed again at shutdown and getenv's string belongs to the
    // environment.
    input->socket_path = strdup(path);
    weston_seat_init(&input->seat, compositor, "default");
    if (weston_seat_init_pointer(&input->seat) < 0 || weston_seat_init_keyboard(&input->seat, NULL) < 0) {
        weston_log("weston_input: the seat has no pointer or keyboard\n");
        return -1;
    }
    // Commands are accepted only once the seat has both devices, which run_command takes for
    // granted.
    input->listening = wl_event_loop_add_fd(
        wl_display_get_event_loop(compositor->wl_display), fd, WL_EVENT_READABLE, on_connection, input);
    input->destroyed.notify = on_compositor_destroyed;
    weston_compositor_add_destroy_listener_once(compositor, &input->destroyed, on_compositor_destroyed);
    weston_log("weston_input: seat \"default\" with a pointer and a keyboard; commands on %s\n", path);
    return 0;
}
