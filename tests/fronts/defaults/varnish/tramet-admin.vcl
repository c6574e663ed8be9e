vcl 4.1;
# The mount alone, every other setting at the front's default, for comparison with deploy/:
#     python3 tests/fronts/run --deploy tests/fronts/defaults
backend tramet_admin_ui { .path = "/run/drovik/drovik_tramet/ui.sock"; }
sub vcl_recv {
    if (req.url ~ "^/admin/") {
        set req.url = regsub(req.url, "^/admin/", "/");
        set req.http.X-Forwarded-Prefix = "/admin";
    }
}
