vcl 4.1;
# The Tramet admin panel (drovik_tramet_ui) under /admin/ of Varnish 7.1. A complete VCL: point
# varnishd at it (-f /etc/varnish/tramet-admin.vcl), or merge its subroutines into yours.
# HTTP/2 (h2c, prior knowledge or upgrade) needs varnishd's parameter -p feature=+http2; Varnish
# has no TLS of its own.
# The service listens only on its Unix socket; adjust the path when DROVIK_SOCKET_DIR differs.

backend tramet_admin_ui {
    .path = "/run/drovik/drovik_tramet/ui.sock";
    .connect_timeout = 5s;
    # Varnish answers 503 after 60 s without the answer's first byte by default; the service
    # relays an answer only when the Tramet server has finished it.
    .first_byte_timeout = 600s;
    .between_bytes_timeout = 600s;
}

sub vcl_recv {
    # /admin without the slash: send the browser to the mounted page.
    if (req.url ~ "^/admin(\?.*)?$") {
        return (synth(308, "/admin/"));
    }
    if (req.url !~ "^/admin/") {
        return (synth(404, "Not Found"));
    }
    set req.backend_hint = tramet_admin_ui;
    # Strip /admin: /admin/v1/models reaches the service as /v1/models (the query stays).
    set req.url = regsub(req.url, "^/admin/", "/");
    # The page builds every URL from this prefix. set replaces whatever the client sent.
    set req.http.X-Forwarded-Prefix = "/admin";
    # Cache nothing. Varnish's built-in VCL would cache the page, the script, /health and
    # /v1/models: a second mount would get the first one's page (built for its prefix), and with
    # the service stopped /health would still answer 200 from the cache. pass also streams the
    # request body to the service, with no limit of Varnish's own.
    return (pass);
}

sub vcl_synth {
    if (resp.status == 308) {
        set resp.http.Location = resp.reason;
        set resp.reason = "Permanent Redirect";
        set resp.body = "";
        return (deliver);
    }
}

sub vcl_backend_error {
    # The service itself does not answer (stopped, restarting, socket missing): say so in plain
    # text instead of Varnish's "Guru Meditation" page.
    set beresp.http.Content-Type = "text/plain; charset=utf-8";
    set beresp.http.Cache-Control = "no-store";
    set beresp.http.Retry-After = "5";
    set beresp.body = "The Tramet admin panel's service is not answering (Varnish: " + beresp.status + "); try again shortly." + {"
"};
    return (deliver);
}

sub vcl_deliver {
    # The page may be framed only by pages of this site.
    set resp.http.Content-Security-Policy = "frame-ancestors 'self'";
}
