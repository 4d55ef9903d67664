// qelpush: a command-line host of the QelPushServer plug-in.
//   qelpush demo                       local fakes, one accepted and one rejected push per service
//   qelpush send SERVICE --token ...   a real (or fake) push with your credentials
//   qelpush fake-services              run the fakes for your own tests
#include <CLI/CLI.hpp>

#include "demo.h"
#include "send.h"

int main(int argc, char** argv) {
    CLI::App app{"qelpush: send push notifications through the QelPushServer plug-in"};
    app.require_subcommand(1);
    std::string library, fakes;
    app.add_option("--library", library, "libQelPushServer.so to load (default: beside this program)");
    int verbose = 0;

    qelpush::SSendOptions o;
    CLI::App* send = app.add_subcommand("send", "send a push: apns, fcm, huawei, umeng or umeng-hd");
    send->add_option("service", o.service, "apns, fcm, huawei, umeng or umeng-hd")->required();
    send->add_option("--config", o.config,
                     "JSON file, one object per service: apns{team_id,key_id,key_file,topic}, fcm{service_account|server_key}, "
                     "huawei{app_id,app_secret}, umeng/umeng-hd{app_key,master_secret}");
    send->add_option("--team-id", o.team_id, "APNs team ID");
    send->add_option("--key-id", o.key_id, "APNs key ID");
    send->add_option("--key-file", o.key_file, "APNs .p8 key file");
    send->add_option("--server-key", o.server_key, "FCM legacy server key");
    send->add_option("--service-account", o.service_account, "FCM HTTP v1: service-account key file (JSON)");
    send->add_option("--app-id", o.app_id, "Huawei app ID");
    send->add_option("--app-secret", o.app_secret, "Huawei app secret");
    send->add_option("--app-key", o.app_key, "Umeng app key");
    send->add_option("--master-secret", o.master_secret, "Umeng app master secret");
    send->add_option("--token", o.token, "device token")->required();
    send->add_option("--topic", o.topic, "APNs topic (bundle ID)");
    send->add_option("--body", o.body, "message body");
    send->add_option("--title", o.title, "title (APNs, FCM, Huawei)");
    send->add_option("--subtitle", o.subtitle, "APNs subtitle");
    send->add_option("--loc-key", o.loc_key, "loc-key");
    send->add_option("--title-loc-key", o.title_loc_key, "APNs title-loc-key");
    send->add_option("--collapse-id", o.collapse_id, "APNs collapse ID");
    send->add_option("--ext", o.ext, "Umeng custom.ext (inserted as it stands)");
    send->add_option("--message", o.message, "Umeng custom.message (default: the body)");
    send->add_flag("--sandbox", o.sandbox, "development endpoints (APNs), production_mode false (Umeng)");
    send->add_option("--proxy", o.proxy, "[user:password@]host:port of an HTTP proxy (FCM)");
    send->add_option("--endpoint", o.endpoints, "SERVICE=https://host[:port], repeatable");
    send->add_option("--cacert", o.cacert, "PEM bundle that replaces the system trust store");
    send->add_option("--count", o.count, "copies to send")->check(CLI::PositiveNumber);
    send->add_option("--timeout", o.timeout, "seconds to wait for the reports (default 60)");
    send->add_flag("--json", o.json, "one JSON object on stdout");
    send->add_flag("-v", verbose, "show the plug-in's log: -v level 3 and up, -vv everything");

    CLI::App* demo = app.add_subcommand("demo", "deliver to local fakes of the four services and show the exchange");
    demo->add_option("--fakes", fakes, "path of fake_push_services.js");
    demo->add_flag("-v", verbose, "show the plug-in's log");
    CLI::App* fake = app.add_subcommand("fake-services", "run the local fakes for your own tests");
    fake->add_option("--fakes", fakes, "path of fake_push_services.js");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : qelpush::kExitUsage;
    }
    if (send->parsed()) {
        o.library = library;
        o.verbose = verbose;
        return qelpush::RunSend(o);
    }
    if (demo->parsed()) return qelpush::RunDemo(library, fakes, verbose);
    return qelpush::RunFakeServices(library, fakes);
}
