// ormel-snwatcher: a small StatusNotifier watcher for tests of the tray on a private session
// bus. It owns "org.kde.StatusNotifierWatcher", takes item and host registrations, says that
// a host is there, and prints one JSON line per event on standard output:
//   {"event":"ready"}                                 the name is owned
//   {"event":"registered","item":"<bus name or path>","sender":"<unique name>"}
//   {"event":"icon","item":"<sender>","name":"<IconName>"}  after every item's NewIcon signal
// It ends on SIGTERM or SIGINT, or with exit code 2 when the name cannot be owned.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks calls against this description before it passes them on. Both methods take exactly
// one string, which is why onMethod can unpack its arguments before it looks at the method's name.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Lives in main's frame and reaches the callbacks as their user data. They all run from the main
// loop's thread, so there is no lock.
struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::vector<std::string> items;
};

// g_strescape puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Its result
// belongs to the caller and is freed here.
std::string quoted(const std::string& s) {
  gchar* q = g_strescape(s.c_str(), nullptr);
  std::string out = std::string("\"") + q + "\"";
  g_free(q);
  return out;
}

// Standard output is block-buffered when it is a pipe, so without the flush a test waiting for an
// event would not see it in time.
void line(const std::string& json) {
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Reads the item's IconName and prints it.
void printIcon(Watcher* w, const std::string& sender, const std::string& path) {
  // Blocks the main loop for at most 2000 ms. An item that is gone or has no such property prints
  // nothing, and the watcher carries on.
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(w->bus, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (v == nullptr) {
    g_clear_error(&err);
    return;
  }
  GVariant* inner = nullptr;
  // The reply is a tuple around a variant, and inner is a reference of its own. name points into
  // inner, so the line is printed before either is released.
  g_variant_get(v, "(v)", &inner);
  const gchar* name = g_variant_get_string(inner, nullptr);
  line(std::string(R"({"event":"icon","item":)") + quoted(sender) + R"(,"name":)" + quoted(name) + "}");
  g_variant_unref(inner);
  g_variant_unref(v);
}

void onMethod(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const gchar* arg = nullptr;
  // "&s" lends a pointer into params instead of copying, so arg is good only as long as params is.
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    std::string service = arg;
    // An item names its bus name or only its object path (then the sender is the bus name).
    std::string busName = service.starts_with("/") ? sender : service;
    // For example, "/org/x/Item" sent by ":1.5" gives the bus name ":1.5" and that path, while
    // "org.x.Item" gives that bus name and "/StatusNotifierItem".
    std::string path = service.starts_with("/") ? service : "/StatusNotifierItem";
    w->items.push_back(busName + path);
    line(std::string(R"({"event":"registered","item":)") + quoted(service) + R"(,"sender":)" + quoted(sender) + "}");
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (busName + path).c_str()),
                                  nullptr);
    // Bound to this item's bus name and path, so another item's signal does not come here. The
    // callback is given the sender's unique name, which its icon line shows even if the item
    // registered under a well-known name. Subscribing before the reply means that no change made
    // after it is missed.
    g_dbus_connection_signal_subscribe(
        bus, busName.c_str(), "org.kde.StatusNotifierItem", "NewIcon", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* s, const gchar* p, const gchar*, const gchar*, GVariant*, gpointer d) {
          printIcon(static_cast<Watcher*>(d), s, p);
        },
        w, nullptr);
    // Answered before the icon is read: an item that waits for this reply could not serve the
    // property call, which would then run into its timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // NewIcon tells only of later changes, so the icon the item starts with is read here.
    printIcon(w, busName, path);
    return;
  }
  // A host's registration needs nothing but an answer, without which the caller would wait for its
  // timeout.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                     gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  // True whether or not a host has registered, so that items see a panel to show themselves in.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one declared property left is the list of items, each as bus name and path joined, such as
  // ":1.5/StatusNotifierItem". It is an empty array before the first registration.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : w->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main() {
  Watcher w;
  w.loop = g_main_loop_new(nullptr, FALSE);
  GError* err = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (w.bus == nullptr) {
    std::fprintf(stderr, "ormel-snwatcher: no session bus: %s\n", err->message);
    return 2;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethod, onProperty, nullptr, {}};
  // Registered before the name is asked for, so that a client that sees the name appear finds the
  // object already answering.
  g_dbus_connection_register_object(w.bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &w, nullptr,
                                    nullptr);
  // Static because the callbacks below are plain function pointers and cannot capture a local.
  static int code = 0;
  // Without queueing, a name that is already taken calls the second callback, which sets code 2
  // and ends the loop. Both callbacks run only once the loop does.
  g_bus_own_name_on_connection(
      w.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer) { line(R"({"event":"ready"})"); },
      +[](GDBusConnection*, const gchar*, gpointer d) {
        code = 2;
        g_main_loop_quit(static_cast<Watcher*>(d)->loop);
      },
      &w, nullptr);
  // GLib runs this from the main loop and not inside the signal handler, so it may call GLib
  // functions freely. The exit code stays 0 on this way out.
  auto quit = +[](gpointer d) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(d));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, w.loop);
  g_unix_signal_add(SIGINT, quit, w.loop);
  g_main_loop_run(w.loop);
  g_dbus_node_info_unref(info);
  g_object_unref(w.bus);
  g_main_loop_unref(w.loop);
  return code;
}
