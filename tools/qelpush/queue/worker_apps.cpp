// Apps, on the reader thread: the config file read whole (at start, and
// again at each SIGHUP), the apps the plug-in gets added, updated and
// removed to match it, and the table the dispatchers look requests up in.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "worker_core.h"

namespace qelpush {
namespace worker {

std::atomic<bool> g_reload{false};

namespace {

const char* const kServiceNames[] = {"apns", "fcm", "huawei", "umeng", "umeng-hd"};

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += (s.empty() ? "" : ", ") + t;
    return s.empty() ? "none" : s;
}

}  // namespace

SConfigRead CWorker::ReadConfig() const { return ReadConfigFile(m_o.config, m_o.sandbox); }

SConfigRead ReadConfigFile(const std::string& strConfig, bool bSandbox) {
    SConfigRead r;
    rapidjson::Document doc;
    ParseConfigFile(strConfig, doc);
    r.pInit = std::make_unique<CInitData>();
    r.pInit->stInit.bSandBox = bSandbox;
    for (const char* service : kServiceNames) {
        SCredentials cred;
        if (!ApplyConfig(doc, service, cred)) continue;
        r.pInit->AddService(service, cred);
        r.mapServices[service] = cred;
    }
    r.stApp0.name = kDefaultApp;
    for (const auto& s : r.mapServices) r.stApp0.services.insert(s.first);
    auto apns = r.mapServices.find("apns");
    if (apns != r.mapServices.end()) r.stApp0.topic = apns->second.topic;
    r.stApp0.sandbox = bSandbox;
    r.stApp0.json = InitDataJson(r.pInit->stInit, &r.bApp0Fits);
    auto webpush = doc.FindMember("webpush");
    if (webpush != doc.MemberEnd()) {
        // The Init calls have no Web Push: app 0 gets it through PushServer_UpdateApp.
        if (!r.bApp0Fits) throw SUsageError{"config file: webpush beside a legacy FCM server_key: give fcm a service_account"};
        std::string section = WebPushAppSection(webpush->value);
        std::string& j = r.stApp0.json;
        j = (j == "{}" ? std::string("{") : j.substr(0, j.size() - 1) + ",") + section.substr(1);
        r.stApp0.services.insert("webpush");
        r.mapServices["webpush"] = SCredentials{};
    }
    r.stApp0.api_keys = ReadApiKeys(doc, "");
    r.vecApps = ReadApps(doc, bSandbox);
    return r;
}

void CWorker::ServeApps(const SConfigRead& stConfig, const std::vector<int>& vecIds) {
    m_app0_fits = stConfig.bApp0Fits;
    auto table = std::make_shared<CAppTable>();
    (*table)[kDefaultApp] = std::make_shared<const SServedApp>(SServedApp{stConfig.stApp0, 0});
    for (size_t i = 0; i < stConfig.vecApps.size(); ++i)
        (*table)[stConfig.vecApps[i].name] = std::make_shared<const SServedApp>(SServedApp{stConfig.vecApps[i], vecIds[i]});
    std::lock_guard<std::mutex> lock(m_apps_mutex);
    m_apps = std::move(table);
}

std::shared_ptr<const CAppTable> CWorker::Apps() const {
    std::lock_guard<std::mutex> lock(m_apps_mutex);
    return m_apps;
}

// The file read again, key files too; nothing is applied unless all of it
// reads and checks. Then apps are added, updated (only where the plug-in's
// JSON or the default topic changed) and removed; one that the plug-in
// refuses stays as it was. One line says what changed.
void CWorker::Reload() {
    JoinRemovals(false);
    SConfigRead next;
    try {
        next = ReadConfig();
    } catch (const SUsageError& e) {
        Log("SIGHUP: the config file was not taken, nothing changed: %s", OneLine(MaskUserinfo(e.text), 600).c_str());
        return;
    }
    if (!next.vecApps.empty() && !m_plugin.HasApps()) {
        Log("SIGHUP: the config file was not taken, nothing changed: \"apps\" needs a plug-in with apps");
        return;
    }
    std::shared_ptr<const CAppTable> current = Apps();
    auto table = std::make_shared<CAppTable>(*current);
    std::vector<std::string> added, updated, removed, refused;
    std::string note;
    auto same = [](const SAppSetup& a, const SAppSetup& b) { return a.json == b.json && a.topic == b.topic; };
    auto update = [&](const SServedApp& old, const SAppSetup& setup) {
        if (old.stSetup.json != setup.json) {
            CErrorLines errors;
            if (m_plugin.UpdateApp(old.nId, setup.json.c_str()) != 0) {
                refused.push_back(setup.name + " (" + AppRefusal(m_plugin, errors, setup.name) + ")");
                return;
            }
        }
        (*table)[setup.name] = std::make_shared<const SServedApp>(SServedApp{setup, old.nId});
        updated.push_back(setup.name);
    };

    const SServedApp& old0 = *current->at(kDefaultApp);
    if (!same(old0.stSetup, next.stApp0)) {
        // The top level is app 0: updated in place while the plug-in can take
        // its JSON and every one of its services started.
        if (!m_app0_fits || !next.bApp0Fits)
            note = "; the top level changed: a legacy FCM server key needs a restart";
        else if (!m_failed.empty())
            note = "; the top level changed: needs a restart (a service of it did not initialise)";
        else if (!m_plugin.UpdateApp)
            note = "; the top level changed: needs a restart (the plug-in has no apps)";
        else
            update(old0, next.stApp0);
    }
    for (const SAppSetup& a : next.vecApps) {
        auto it = current->find(a.name);
        if (it == current->end()) {
            CErrorLines errors;
            int id = m_plugin.AddApp(a.name.c_str(), a.json.c_str());
            if (id <= 0) {
                refused.push_back(a.name + " (" + AppRefusal(m_plugin, errors, a.name) + ")");
                continue;
            }
            (*table)[a.name] = std::make_shared<const SServedApp>(SServedApp{a, id});
            added.push_back(a.name);
        } else if (!same(it->second->stSetup, a)) {
            update(*it->second, a);
        }
    }
    std::vector<int> gone;
    for (const auto& c : *current) {
        if (c.first == kDefaultApp) continue;
        if (std::any_of(next.vecApps.begin(), next.vecApps.end(), [&](const SAppSetup& a) { return a.name == c.first; }))
            continue;
        table->erase(c.first);
        removed.push_back(c.first);
        gone.push_back(c.second->nId);
    }
    {
        std::lock_guard<std::mutex> lock(m_apps_mutex);
        m_apps = std::move(table);
    }
    // From here no request takes a removed app; what the plug-in holds of it
    // gets its grace on a thread of its own, so reading goes on meanwhile.
    for (int id : gone) RemoveLater(id);
    if (added.empty() && updated.empty() && removed.empty() && refused.empty() && note.empty()) {
        Log("SIGHUP: no change");
        return;
    }
    Log("SIGHUP: apps added: %s; updated: %s; removed: %s%s%s%s", Joined(added).c_str(), Joined(updated).c_str(),
        Joined(removed).c_str(), refused.empty() ? "" : "; refused by the plug-in, kept as they were: ",
        refused.empty() ? "" : Joined(refused).c_str(), note.c_str());
}

void CWorker::RemoveLater(int nApp) {
    // Its messages in flight finish, within the drain time and the plug-in's 60 s at most.
    int grace = static_cast<int>(std::min(m_o.drain, 60.0) * 1000);
    auto done = std::make_shared<std::atomic<bool>>(false);
    SRemoval r;
    r.pDone = done;
    r.thread = std::thread([this, nApp, grace, done] {
        m_plugin.RemoveApp(nApp, grace);
        *done = true;
    });
    m_removals.push_back(std::move(r));
}

// The removals that ended (bAll: all of them, waiting for each).
void CWorker::JoinRemovals(bool bAll) {
    for (auto it = m_removals.begin(); it != m_removals.end();) {
        if (!bAll && !*it->pDone) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_removals.erase(it);
    }
}

}  // namespace worker
}  // namespace qelpush
