// Shared fixture pieces of the core services' tests: a bus with recording fakes of every
// window and store the directory client and the clock service call, a fake clock, a
// private client context and a secret store on a temporary key.
//
// Threading: the fakes may be called from any thread; the fixture is built and destroyed
// on the test's thread.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/api/client_state.h"
#include "platform/secret/secret_store.h"
#include "testing/fake_windows/call_log.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_windows.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {

// Every fake on one bus, writing into one log. The fixture owner attaches what it tests.
struct FakeCore {
  FakeCore() : secrets(SecretStore::Open(secret_dir / "secret.key")), files(&log, secrets.get()) {
    for (BusClient* c : std::initializer_list<BusClient*>{&login, &main_frame, &working, &view, &channel_dialog,
                                                          &contacts, &users, &reader, &channels, &conferences}) {
      c->AttachTo(&bus);
    }
  }
  // Opens a session as a successful login leaves it.
  void OpenSession(uint32_t user_id, uint32_t session_id) {
    context.state.Set(kStatusOnline);
    context.session.user_id.store(user_id);
    context.session.session_id.store(session_id);
    context.session.last_keepalive_reply.store(clock.TickCount());
  }

  ComponentBus bus;
  FakeClock clock{1000000};
  ClientContext context;
  CallLog log;
  TempDir secret_dir{"services"};  // the secret store's key file
  std::unique_ptr<SecretStore> secrets;
  FakeSessionFiles files;
  FakeLoginDialog login{&log};
  FakeMainFrame main_frame{&log};
  FakeWorkingDialog working{&log};
  FakeViewManager view{&log};
  FakeChannelDialog channel_dialog{kMainChannelDialogInstance, &log};
  FakeContactsModel contacts{&log};
  FakeUserInfoCache users{&log};
  FakeDataReader reader{&log};
  FakeChannelList channels{&log};
  FakeConferenceManager conferences{&log};
};

}  // namespace miravo
