/*
 * Connects the dialogs with the process they run in: the Qt application, message boxes, help
 * pages, the target computer and text conversion. An existing application object is used where
 * there is one, and CfAppScope creates one otherwise. The host is reached through that object, by
 * a named child that shows help and a property that names the computer.
 */
#include "zorpa_cf/cf_frame.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <cstring>

#include "config/xml_text.h"
#include "platform/os_dynlib.h"
#include "zorpa_cf/zorpa_cf.h"

namespace {

// A plug-in's own application keeps these for its lifetime.
int g_argc = 1;
char g_arg0[] = "ZORPA_cf";
char* g_argv[] = {g_arg0, nullptr};

std::string BuildHelpFilePath() {
  char path[4096] = {};
  // The address of this function identifies the module it was loaded from, so the help file is
  // looked for beside the plug-in and not beside the host program.
  const void* self = reinterpret_cast<const void*>(&BuildHelpFilePath);
  const uint32_t n = os_GetModuleFileNameOf(self, path, sizeof path);
  // A length that fills the buffer may mean a cut path, so it is treated like a failure and gives
  // an empty name.
  if (n == 0 || n >= sizeof path) return {};
  std::string file(path, n);
  const size_t slash = file.find_last_of('/');
  const size_t dot = file.find_last_of('.');
  // A dot counts only after the last slash. "/opt/scan.d/tool.so" becomes "/opt/scan.d/tool.chm",
  // while "/opt/scan.d/tool" keeps its directory name intact.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
  return file + ".chm";
}

// Built when the plug-in is loaded, kept until it is unloaded.
const std::string g_help_file = BuildHelpFilePath();

}  // namespace

CfAppScope::CfAppScope() {
  if (QCoreApplication::instance() == nullptr) own_ = std::make_unique<QApplication>(g_argc, g_argv);
  // An existing application without widget support does not qualify, because message boxes need a
  // QApplication.
  ok_ = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

CfAppScope::~CfAppScope() = default;

void cf_MessageBox(QWidget* owner, const QString& text, CfIcon icon) {
  QMessageBox box(icon == CfIcon::kStop ? QMessageBox::Critical : QMessageBox::Warning,
                  QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok, owner);
  box.exec();
}

int cf_AskYesNo(const char* caption, const char* text) {
  QCoreApplication* app = QCoreApplication::instance();
  // Widgets must run on the application's thread. The blocking call lets the lambda use this
  // frame's variables, and the thread test avoids a deadlock from waiting on itself.
  if (app != nullptr && QThread::currentThread() != app->thread()) {
    int answer = 0;
    QMetaObject::invokeMethod(
        app, [&] { answer = cf_AskYesNo(caption, text); }, Qt::BlockingQueuedConnection);
    return answer;
  }
  const CfAppScope scope;
  if (!scope.ok()) return 0;
  const char* c = caption != nullptr ? caption : "";
  const char* t = text != nullptr ? text : "";
  QMessageBox box(QMessageBox::Question, cf_FromNarrow(c, std::strlen(c)),
                  cf_FromNarrow(t, std::strlen(t)), QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes ? 1 : 0;
}

const std::string& cf_HelpFilePath() { return g_help_file; }

bool cf_ShowHelp(QWidget* dialog, const char* page) {
  const QString topic = QString::fromStdString(g_help_file) + "::/html/" + page;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // A host that provides the handler shows the topic itself; without one, a loose copy of the
    // page beside the plug-in is opened if it exists.
    if (QObject* handler =
            app->findChild<QObject*>(kHostHelpHandlerName, Qt::FindDirectChildrenOnly)) {
      QMetaObject::invokeMethod(handler, kHostHelpMethod, Qt::DirectConnection,
                                Q_ARG(QString, topic), Q_ARG(QWidget*, dialog));
      return true;
    }
  }
  const QString dir = QFileInfo(QString::fromStdString(g_help_file)).absolutePath();
  const QString copy = dir + "/html/" + page;
  if (QFileInfo(copy).isFile()) QDesktopServices::openUrl(QUrl::fromLocalFile(copy));
  return true;
}

std::string cf_TargetComputer() {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return {};
  // An unset property converts to an empty string, the same result as having no application.
  return cf_ToNarrow(app->property(kHostComputerProperty).toString());
}

QString cf_FromNarrow(const char* field, size_t size) {
  // Reading stops at the first NUL or at the field's size, so a completely filled field needs no
  // terminator.
  return QString::fromStdString(xmltext_Utf8FromNarrow(std::string_view(field, strnlen(field, size))));
}

std::string cf_ToNarrow(const QString& text) { return xmltext_NarrowFromUtf8(text.toStdString()); }
