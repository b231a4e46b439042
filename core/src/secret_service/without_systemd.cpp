// With libdbus linked statically, its archive refers to two libsystemd calls
// that only a bus server started by systemd socket activation makes
// (_dbus_listen_systemd_sockets). Our client never listens, so it never
// reaches them; defining them here as "no sockets were passed" keeps
// libsystemd and the seven libraries it brings out of the program.
#if QUORVANE_DBUS_STATIC

extern "C" int sd_listen_fds(int /*unset_environment*/) { return 0; }

extern "C" int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }

#endif
