// The measurement window: what it shows, what it lets the user do and when, and what
// its files hold. The instruments are kestrel-sim's own, in this process.
#include "app/analysispanel.h"
#include "app/historypanel.h"
#include "app/labcontroller.h"
#include "app/labpanel.h"
#include "app/mainwindow.h"
#include "app/wholetextlabel.h"
#include "chart/barchart.h"
#include "chart/scattertrace.h"
#include "data/ivpoints.h"
#include "data/numbertext.h"
#include "data/runfile.h"
#include "data/sitext.h"
#include "labserver/labserver.h"
#include "link/signalwatcher.h"
#include "simlink.h"
#include "simulator.h"
#include "store/labstore.h"
#include "store/rundatabase.h"
#include "testhome.h"

#include <QApplication>
#include <qcustomplot.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QThread>
#include <QToolTip>
#include <QTreeView>

#include <csignal>

using namespace kestrel;

namespace
{

struct Bench {
    explicit Bench(const QByteArray& settingsText = "[General]\n",
                   const SessionOptions& options = {},
                   const QString& device = QStringLiteral("resistor:1000"))
    {
        QFile file(settingsPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(settingsText) != settingsText.size())
            qFatal("cannot write the settings file");
        file.close();
        link = new SimLink(device);
        window = std::make_unique<MainWindow>(
            home.path(), std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat),
            std::unique_ptr<InstrumentLink>(link), options);
        vc().confirm = [this](const QString& question) {
            questions << question;
            return answer;
        };
        vc().sweep().setTickInterval(2);
        window->show();
        window->activateWindow(); // for the keyboard shortcuts
        if (!QTest::qWaitForWindowActive(window.get()))
            qWarning("the window did not become active");
    }

    QString settingsPath() const { return home.filePath("kestrel.conf"); }
    QByteArray settingsText() const
    {
        QFile file(settingsPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    ViewController& vc() { return window->controller(); }
    QString status() { return vc().sweepstatus->toPlainText(); }

    void identifyBoth()
    {
        vc().sourceip->setText(SimLink::source.address);
        vc().sourceport->setText(SimLink::source.port);
        vc().drainip->setText(SimLink::meter.address);
        vc().drainport->setText(SimLink::meter.port);
        vc().sourceIdentify->click();
        vc().drainIdentify->click();
        vc().drainSensitivity->setCurrentIndex(2); // 20 mA: the resistor at +-1 V fits
        QTRY_VERIFY(vc().session().isIdentified(Session::Which::Source) &&
                    vc().session().isIdentified(Session::Which::Meter));
    }

    QTemporaryDir home;
    SimLink* link; // owned by the window
    std::unique_ptr<MainWindow> window;
    QStringList questions; // asked before closing
    bool answer = true;
};

using Column = RunHistoryModel::Column;

// A window's options that keep its runs in a store in dir.
SessionOptions keptIn(const QTemporaryDir& dir, const QString& name = "runs.sqlite")
{
    SessionOptions options;
    options.storePath = dir.filePath(name);
    return options;
}

// A source-measure unit's profile that the simulated source matches, a meter's profile,
// and a file that cannot be read, in a user profile folder of their own for as long as this lives.
struct SmuProfiles {
    SmuProfiles() : before(qgetenv("XDG_CONFIG_HOME"))
    {
        QDir(config.path()).mkpath("kestrel/instruments");
        const QDir data(qEnvironmentVariable("KESTREL_SOURCE_DIR") + "/tests/data/profiles");
        for (const QString& name : QStringList{"smu.toml", "meteronly.toml", "broken.toml"})
            if (!QFile::copy(data.filePath(name), config.filePath("kestrel/instruments/" + name)))
                qFatal("cannot copy the profile %s", qPrintable(name));
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }
    ~SmuProfiles()
    {
        if (before.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", before);
    }
    QTemporaryDir config;
    QByteArray before;
};

// The settings the window shares with the tools (the lab store's) in a folder of their own,
// here and in the programs the window starts, for as long as this lives. Qt keeps the
// folder it found first, so it is told too.
struct SharedSettingsIn {
    explicit SharedSettingsIn(const QString& folder) : before(qgetenv("XDG_CONFIG_HOME"))
    {
        qputenv("XDG_CONFIG_HOME", folder.toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    }
    ~SharedSettingsIn()
    {
        if (before.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", before);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           before.isEmpty() ? QDir::homePath() + "/.config"
                                            : QString::fromLocal8Bit(before));
    }
    QByteArray before;
};

// Plays the source-measure unit's side of smu.toml on the simulated source: a current
// of level / 1 kOhm held at the limit set, and whether it is held there.
void playSmu(SimLink& link)
{
    auto volts = std::make_shared<double>(0.0);
    auto limit = std::make_shared<double>(105e-6);
    link.setHook([volts, limit](const QString& instrument,
                                const QString& command) -> std::optional<LinkReply> {
        if (instrument != "source")
            return std::nullopt;
        const auto number = [&](const QString& text) {
            return parseNumber(text.toStdString()).value_or(0.0);
        };
        if (command.startsWith(":SOUR1:APPL:DC 1,1,"))
            *volts = number(command.section(',', 2));
        else if (command.startsWith(":SOUR1:CURR:LIM "))
            *limit = number(command.section(' ', 1));
        else if (command == ":SOUR1:CURR:LIM:TRIP?")
            return LinkReply{*volts / 1000 >= *limit ? "1\n" : "0\n", true, {}};
        else if (command == ":MEAS:CURR:DC?")
            return LinkReply{QString::fromStdString(formatDouble(std::min(*volts / 1000, *limit))) +
                                 "\n",
                             true,
                             {}};
        if (command.startsWith(":SENS:") || command.startsWith(":SOUR1:CURR:LIM "))
            return LinkReply{QString(), true, {}};
        return std::nullopt;
    });
}

QStringList items(const QComboBox* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts;
}

QString cell(HistoryPanel& history, int row, Column column)
{
    return history.model()->index(row, column).data().toString();
}

// As a click on the tick does it.
void tick(HistoryPanel& history, int row, bool shown)
{
    RunHistoryModel& model = *history.model();
    QVERIFY(model.setData(model.index(row, RunHistoryModel::Shown),
                          shown ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

  private slots:
    void init() { resetPoints(); }
    void startsFromTheStoredEndpoints_data();
    void startsFromTheStoredEndpoints();
    void showsWhatEachInstrumentAnswered();
    void aSweepLocksTheWindowUntilTheOutputIsOff();
    void aListSweepTakesTheLevelsTypedOrFromAFile();
    void aFamilyTracesOneCurvePerStepLevel();
    void aHoldReadsOneLevelUntilStop();
    void savesAndExportsTheRunItShows();
    void closingOrASignalSwitchesTheOutputOff_data();
    void closingOrASignalSwitchesTheOutputOff();
    void saysOnceWhatAnUnfinishedSweepLeft_data();
    void saysOnceWhatAnUnfinishedSweepLeft();
    void aStoreThatFailsIsALastingWarning();
    void everyRunIsAtHand();
    void aFamilyIsChosenAndExportedWhole();
    void theChartExportedDrawsTheCurrentRun_data();
    void theChartExportedDrawsTheCurrentRun();
    void aRunChosenThenTickedIsDrawn();
    void fitsALaptopScreen();
    void benchesShareTheirRunsThroughTheLab();
    void closingHandsAPublishOn();
    void theLabViewNarrowsByBenchTimeAndText();
    void readsTheDeviceOffItsCurve();
    void profileListsFollowIdentifyAndTheSourceCanMeasure();
    void aPointAtTheSourcesLimitIsMarked();
    void theWindowSpeaksOfTheRunItShows();
    void progressShowsTheLatestPointAndWhatItWaitsFor();
    void longTextReadsWhole();
};

void TestWindow::startsFromTheStoredEndpoints_data()
{
    QTest::addColumn<QByteArray>("settings");
    // Source address, port, drain address, port, then settle and rate (0 and Medium
    // when a row does not say).
    QTest::addColumn<QStringList>("fields");
    const QString d = "192.168.1.100";
    const QString p = "5555";
    QTest::newRow("nothing stored") << QByteArray("[General]\n") << QStringList{d, p, d, p};
    QTest::newRow("both, extra elements ignored")
        << QByteArray("[General]\nsourceaddress=a, b, c\ndrainaddress=host.lab, 7\n")
        << QStringList{"a", "b", "host.lab", "7"};
    QTest::newRow("a number, not a list")
        << QByteArray("[General]\ndrainaddress=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n")
        << QStringList{d, p, d, p};
    QTest::newRow("two empty strings are kept")
        << QByteArray("[General]\nsourceaddress=, \n") << QStringList{"", "", d, p};
    QTest::newRow("settle and rate") << QByteArray("[General]\nsweepsettlems=250\nmeterrate=slow\n")
                                     << QStringList{d, p, d, p, "250", "Slow"};
    QTest::newRow("settle and rate this program would not run")
        << QByteArray("[General]\nsweepsettlems=60001\nmeterrate=Slow\n")
        << QStringList{d, p, d, p};
    // The default profile has no limit command: Compliance is kept, greyed. Its pair
    // is two instruments, so the source does not measure, whatever was stored.
    QTest::newRow("the profiles' fields")
        << QByteArray("[General]\ncompliance=0.001\nnplc=1\ncontinueatcompliance=true\n"
                      "meterissource=true\nsweeprange=3\n")
        << QStringList{d, p, d, p, "0", "Medium", "0.001", "1", "true", "false", "200 mA"};
}

void TestWindow::startsFromTheStoredEndpoints()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, fields);
    if (fields.size() == 4)
        fields << "0"
               << "Medium";
    if (fields.size() == 6)
        fields << ""
               << ""
               << "false"
               << "false"
               << "200 µA";
    appendPoint(1.0, 2.0);
    Bench bench(settings);
    ViewController& vc = bench.vc();
    const auto tick = [](QCheckBox* box) { return QString(box->isChecked() ? "true" : "false"); };
    QCOMPARE((QStringList{vc.sourceip->text(), vc.sourceport->text(), vc.drainip->text(),
                          vc.drainport->text(), vc.ivSettle->text(), vc.meterRate->currentText(),
                          vc.ivCompliance->text(), vc.ivNplc->text(), tick(vc.continueAtCompliance),
                          tick(vc.sourceMeasures), vc.drainSensitivity->currentText()}),
             fields);
    // Start-up touches neither the endpoints in use nor the store, and the placeholder
    // is no measurement: the chart shows nothing but its axes.
    QVERIFY(vc.session().sip.isEmpty() && vc.session().dport.isEmpty());
    QCOMPARE(bench.settingsText(), settings);
    QCOMPARE(describePoints(), std::string("[[0.0, 0.0]]"));
    QCOMPARE(bench.window->chart().livePointCount(), 0);
    QVERIFY(!vc.xAxis->isHidden() && !vc.YAxis->isHidden()); // the captions say what the axes are
    // Its one diagnostic line is the home folder.
    QStringList printed;
    vc.printLine = [&](const QString& line) { printed << line; };
    vc.viewDidLoad();
    QCOMPARE(printed, QStringList{bench.home.path()});
}

void TestWindow::showsWhatEachInstrumentAnswered()
{
    Bench bench;
    ViewController& vc = bench.vc();
    bench.identifyBoth();
    QCOMPARE(vc.sourcestatt->text(),
             "Kestrel,SIM-SOURCE,00000001," KESTREL_VERSION " — profile default");
    QVERIFY(vc.identityline->text().contains("Meter: Kestrel,SIM-METER"));

    // An answer that is no identity leaves the meter unidentified, shown harmlessly, and
    // however long it is, no field or button moves.
    const QList<QWidget*> fixed{vc.sourceip, vc.drainip,          vc.drainIdentify,
                                vc.IVstart,  vc.IVsteps,          vc.ivLimit,
                                vc.ivRun,    vc.drainSensitivity, vc.sweepstatus};
    const auto geometry = [&](QWidget* widget) {
        return QRect(widget->mapTo(bench.window.get(), QPoint()), widget->size());
    };
    QList<QRect> before;
    for (QWidget* widget : fixed)
        before << geometry(widget);
    const QString words = QString("y ").repeated(200).trimmed();
    bench.link->setHook([&](const QString&, const QString& command) -> std::optional<LinkReply> {
        if (command == "*IDN?")
            return LinkReply{
                "\x1b]0;owned\x07" + QString("x").repeated(300) + "\n" + words + "\n", true, {}};
        return std::nullopt;
    });
    vc.drainIdentify->click();
    QTRY_VERIFY(vc.drainstat->text().contains("did not answer like an instrument"));
    QVERIFY(vc.drainstat->text().contains(R"("\x1b]0;owned\x07xxx)"));
    QVERIFY(!vc.drainstat->text().contains(QChar(0x1b)));
    QVERIFY(vc.identityline->text().endsWith("Meter: not identified"));
    // All of it is in the status area, to read and copy; the temporary home has no
    // sendArbcmd.sh, and the failure says how to get one.
    QCOMPARE(bench.status(), vc.drainstat->text());
    QVERIFY(bench.status().contains(words) && bench.status().contains("which is missing"));
    QVERIFY(vc.sweepstatus->textInteractionFlags() & Qt::TextSelectableByMouse);
    QTest::qWait(50);
    for (qsizetype i = 0; i < fixed.size(); ++i)
        QCOMPARE(geometry(fixed[i]), before[i]);

    vc.ivRun->click();
    QCOMPARE(bench.status(), "Identify the meter first: press Identify next to its address.");
    QVERIFY(!vc.sweep().isRunning());
    QVERIFY(!bench.settingsText().contains("sourceaddress"));
}

void TestWindow::aSweepLocksTheWindowUntilTheOutputIsOff()
{
    Bench bench;
    ViewController& vc = bench.vc();
    bench.identifyBoth();
    vc.IVstart->setText("abc");
    vc.ivRun->click();
    QVERIFY(bench.status().startsWith("Start must be a number"));
    QVERIFY(!vc.sweep().isRunning());
    // The field the message is about is marked, and only that one.
    QVERIFY(vc.IVstart->styleSheet().contains("border") && vc.IVstop->styleSheet().isEmpty());
    QCOMPARE(vc.IVstart->toolTip(), bench.status());

    // A long sweep asks first; No sends nothing.
    vc.IVstart->setText("0");
    vc.IVsteps->setText("20000");
    bench.answer = false;
    vc.ivRun->click();
    vc.IVsteps->setText("5000");
    vc.ivSettle->setText("250"); // a tick of 250 ms: 5001 points take 20 min 50 s
    vc.ivRun->click();
    vc.ivSettle->setText("0");
    vc.IVsteps->setText("1000000");
    vc.ivRun->click();
    vc.IVsteps->setText("100");
    vc.ivReadings->setText("100"); // 10,100 readings, on this test's 2 ms tick
    vc.ivRun->click();
    vc.ivReadings->setText("1");
    QCOMPARE(bench.questions,
             (QStringList{"This sweep has 20,001 points and takes about 40 s. Start it?",
                          "This sweep has 5,001 points and takes about 20 min 50 s. Start it?",
                          "This sweep has 1,000,001 points and takes about 33 min 20 s. Start "
                          "it?",
                          "This sweep has 101 points of 100 readings each and takes at least 0 "
                          "s. Start it?"}));
    vc.IVsteps->setText("1000001");
    vc.ivRun->click();
    QCOMPARE(bench.status(), "Steps must be a whole number from 1 to 1,000,000.");
    QVERIFY(vc.IVsteps->styleSheet().contains("border"));
    QCOMPARE(bench.questions.size(), 4);
    vc.ivSettle->setText("150");
    QVERIFY(!vc.sweep().isRunning() && vc.IVstart->styleSheet().isEmpty());
    QVERIFY(!bench.link->log().contains("source :OUTP1 ON"));
    bench.answer = true;

    bench.link->setDelayMs(5);
    vc.IVstart->setText("0");
    vc.IVsteps->setText("1000");
    QTest::keyClick(vc.IVsteps, Qt::Key_R, Qt::ControlModifier); // clicks Run, animated
    QTRY_VERIFY(vc.sweep().pointsDone() >= 2);
    for (QWidget* locked : std::initializer_list<QWidget*>{
             vc.ivRun, vc.switchOff, vc.sourceIdentify, vc.drainIdentify, vc.sourceip,
             vc.sourceport, vc.drainip, vc.drainport, vc.IVstart, vc.IVsteps, vc.drainSensitivity,
             vc.ivSettle, vc.meterRate})
        QVERIFY2(!locked->isEnabled(), qPrintable(locked->objectName()));
    QVERIFY(vc.ivStop->isEnabled());
    // Ctrl+R held down starts nothing while the sweep runs.
    for (int i = 0; i < 8; ++i)
        QTest::keyClick(vc.IVsteps, Qt::Key_R, Qt::ControlModifier);
    QTest::qWait(150);
    QCOMPARE(bench.link->log().count("source :OUTP1 ON"), 1);

    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    QTest::keyClick(vc.IVsteps, Qt::Key_Escape);
    QVERIFY(finished.wait(5000));
    QVERIFY(bench.status().endsWith(" of 1,001 points. The source output is off."));
    QVERIFY(vc.ivRun->isEnabled() && vc.sourceip->isEnabled() && !vc.ivStop->isEnabled());
    // Switch source off sends the command at any time no sweep runs.
    vc.switchOff->click();
    QTRY_COMPARE(bench.status(), "The source at 127.0.0.2:5555 was switched off.");
    QCOMPARE(bench.link->log().count("source :OUTP1 OFF"), 2);
}

void TestWindow::aListSweepTakesTheLevelsTypedOrFromAFile()
{
    Bench bench;
    ViewController& vc = bench.vc();
    bench.identifyBoth();
    vc.ivShape->setCurrentIndex(vc.ivShape->findData("list"));
    QVERIFY(!vc.IVstart->isEnabled() && !vc.IVsteps->isEnabled() && vc.ivLevels->isEnabled());
    vc.ivLevels->setText("0.5, 0,25");
    vc.ivRun->click();
    QCOMPARE(bench.status(), "Levels: \"0,25\" has a decimal comma: write 0.25, and separate "
                             "levels with a comma and a blank (0.5, 1).");
    QVERIFY(vc.ivLevels->styleSheet().contains("border") && !bench.link->outputOn());

    QFile file(bench.home.filePath("levels.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("0.3\n-0.2\n\n0.1\n") > 0);
    file.close();
    vc.showLevelsPanel = [&](const QString&) { return file.fileName(); };
    vc.ivLevelsFile->click();
    QCOMPARE(vc.ivLevels->text(), file.fileName());
    vc.ivCycles->setText("1001");
    vc.ivRun->click();
    QCOMPARE(bench.status(), "Cycles must be a whole number from 1 to 1,000.");
    QVERIFY(vc.ivCycles->styleSheet().contains("border") && !bench.link->outputOn());
    vc.ivCycles->setText("2");
    vc.ivReadings->setText("0");
    vc.ivRun->click();
    QCOMPARE(bench.status(), "Readings must be a whole number from 1 to 100.");
    QVERIFY(vc.ivReadings->styleSheet().contains("border") && !bench.link->outputOn());
    vc.ivReadings->setText("3");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QVERIFY(vc.ivLevels->styleSheet().isEmpty());
    QVERIFY(!vc.ivLevels->isEnabled() && !vc.ivLevelsFile->isEnabled() &&
            !vc.ivCycles->isEnabled());
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(0).at(0).value<Run::Outcome>(), Run::Outcome::Completed);
    const IVPointList& points = vc.session().currentRun()->points;
    std::vector<double> levels;
    for (const IVPoint& point : points)
        levels.push_back(point[0]);
    QCOMPARE(levels, (std::vector{0.3, -0.2, 0.1, 0.3, -0.2, 0.1}));
    QCOMPARE(points[4][1], -0.2 / 1000);
    QCOMPARE(vc.session().currentRun()->currentSd, std::vector<double>(6, 0.0)); // no noise
    QCOMPARE(bench.link->commands("meter").count(":MEAS:CURR:DC?"), 18);
    // The list stays chosen, and comes back with the window.
    QVERIFY(vc.ivLevels->isEnabled() && !vc.IVstop->isEnabled());
    const QByteArray stored = bench.settingsText();
    QVERIFY(stored.contains("sweepshape=list") && stored.contains("levels.txt") &&
            stored.contains("sweepcycles=2") && stored.contains("readings=3"));
}

// A transistor's output characteristics: the gate stepped by the step source, one curve a
// level, each drawn in the family's colours; Stop between levels leaves both sources off.
void TestWindow::aFamilyTracesOneCurvePerStepLevel()
{
    Bench bench("[General]\n", {}, "mosfet");
    ViewController& vc = bench.vc();
    bench.identifyBoth();
    QVERIFY(!vc.stepBox->isVisible());
    vc.stepFamily->setChecked(true);
    QVERIFY(vc.stepBox->isVisible());
    vc.stepip->setText(SimLink::step.address);
    vc.stepport->setText(SimLink::step.port);
    vc.stepIdentify->click();
    QTRY_VERIFY(vc.session().isIdentified(Session::Which::Step));
    QVERIFY(vc.identityline->text().contains("Step source: Kestrel,SIM-SOURCE,00000003"));
    vc.IVstart->setText("0");
    vc.IVstop->setText("2");
    vc.IVsteps->setText("4");
    vc.stepStart->setText("1.5");
    vc.stepStop->setText("2.5");
    vc.stepSteps->setText("0");
    vc.ivRun->click();
    QVERIFY2(bench.status().startsWith("Step levels: "), qPrintable(bench.status()));
    // A family of many curves is asked about, and nothing is sent when the answer is no.
    vc.stepSteps->setText("2999");
    bench.answer = false;
    vc.ivRun->click();
    QVERIFY2(bench.questions.value(0).startsWith("This family has 3,000 curves of 5 points and "
                                                 "takes at least "),
             qPrintable(bench.questions.value(0)));
    QVERIFY(bench.link->commands("step").filter("OUTP").isEmpty());
    bench.answer = true;

    vc.stepSteps->setText("2");
    // A step limit that is no number, or one the step profile cannot set.
    vc.stepCompliance->setText("0,1");
    vc.ivRun->click();
    QCOMPARE(bench.status(), "Step compliance must be empty (the step profile's default limit) or "
                             "a positive number of amps, like 0.0001, not \"0,1\".");
    vc.stepCompliance->setText("0.1");
    vc.ivRun->click();
    QVERIFY2(bench.status().startsWith("The step source's profile default has no current limit "
                                       "command: leave its Limit empty"),
             qPrintable(bench.status()));
    QVERIFY(bench.link->commands("step").filter("OUTP").isEmpty());
    vc.stepCompliance->clear();
    QSignalSpy ended(&vc.session(), &Session::ended);
    vc.ivRun->click();
    QVERIFY(!vc.stepBox->isEnabled() && !vc.stepFamily->isEnabled() && !vc.ivRun->isEnabled());
    QVERIFY(ended.wait(10000));
    QCOMPARE(ended.at(0).at(0).value<Run::Outcome>(), Run::Outcome::Completed);
    QVERIFY(ended.at(0).at(2).toBool() && !bench.link->outputOn() && !bench.link->stepOutputOn());
    const auto& curves = vc.session().familyCurves();
    QCOMPARE(curves.size(), std::size_t(3));
    // At the gate's 2.5 V and the drain's 2 V the channel is saturated: K/2 x 1.5² x 1.04.
    QCOMPARE(curves[2]->points.back()[1], 1e-3 * 1.5 * 1.5 * 1.04);
    QCOMPARE(curves[1]->settings.step->level, 2.0);
    QVERIFY(vc.stepBox->isEnabled());
    // Each curve on the chart, named by its level, in the family's colour ramp.
    QList<QColor> colours;
    for (const qint64 key : vc.chart->shownRuns())
        if (ScatterTrace* trace = vc.chart->trace(key); trace->name().startsWith("step ")) {
            colours << trace->style().colour;
            QVERIFY2(trace->name().startsWith(colours.size() == 1   ? "step 1.5 V"
                                              : colours.size() == 2 ? "step 2.0 V"
                                                                    : "step 2.5 V"),
                     qPrintable(trace->name()));
        }
    QCOMPARE(colours.size(), 3);
    QVERIFY(colours[0].hue() > colours[1].hue() && colours[1].hue() > colours[2].hue());
    const QByteArray stored = bench.settingsText();
    QVERIFY(stored.contains("family=true") && stored.contains("stepstart=1.5") &&
            stored.contains("stepaddress=127.0.0.4, 5555"));

    // Stop during the second curve: its source, then the step source, switched off.
    QSignalSpy curveStarted(&vc.sweep(), &SweepEngine::started);
    connect(&vc.sweep(), &SweepEngine::started, &vc, [&] {
        if (curveStarted.size() == 2)
            vc.ivStop->click();
    });
    vc.ivRun->click();
    QVERIFY(ended.wait(10000));
    QCOMPARE(ended.at(1).at(0).value<Run::Outcome>(), Run::Outcome::Stopped);
    QVERIFY2(ended.at(1).at(1).toString().startsWith("Curve 2 of 3 (step 2.0 V): Sweep stopped") &&
                 ended.at(1).at(1).toString().endsWith(
                     "The source output is off. The step source output is off."),
             qPrintable(ended.at(1).at(1).toString()));
    QVERIFY(!bench.link->outputOn() && !bench.link->stepOutputOn());
    QCOMPARE(bench.link->commands("step").filter(":SOUR1:APPL:DC").size(), 3 + 2);
}

// Two benches and one lab store: the window publishes its runs after each sweep, lists
// what another bench publishes as it comes, draws it read-only, and while the server is
// away sweeps as ever, says once that runs wait, and publishes them once it is back.
void TestWindow::benchesShareTheirRunsThroughTheLab()
{
    LabServer server;
    const QString problem = server.start();
    if (server.skipped())
        QSKIP(qPrintable(problem));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(LabStore(server.uri("kestrel_owner")).open(), QString()); // the lab's tables
    QTemporaryDir dir;
    const SharedSettingsIn settings(dir.filePath("a"));
    const SessionOptions options = keptIn(dir, "a.sqlite");
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    LabPanel& lab = bench.window->lab();
    QVERIFY(lab.stateLine()->text().startsWith("No lab store is set."));

    // A URI with a password is refused and neither kept nor shown.
    QString why;
    QVERIFY(!bench.window->saveLabSettings(
        QString("postgresql://bench_a:s3cret@127.0.0.1:%1/kestrel_lab").arg(server.port()),
        "bench A", &why));
    QVERIFY2(why.contains("password") && !why.contains("s3cret"), qPrintable(why));
    QVERIFY(!sharedSettings()->contains(labUriKey));
    QVERIFY(bench.window->saveLabSettings(server.uri("bench_a").uri, "bench A", &why));
    QTRY_VERIFY2_WITH_TIMEOUT(lab.stateLine()->text().contains("0 runs of 0 benches"),
                              qPrintable(lab.stateLine()->text()), 10000);

    // This bench's sweep goes up once it has ended.
    bench.identifyBoth();
    vc.IVstart->setText("0"), vc.IVstop->setText("1"), vc.IVsteps->setText("4");
    vc.ivRun->click();
    QTRY_VERIFY(!vc.session().isSweeping());
    QTRY_COMPARE_WITH_TIMEOUT(server.psql("SELECT bench, point_count FROM runs"),
                              QByteArray("bench A|5\n"), 10000);
    QVERIFY(vc.labWaiting->isHidden());

    // Another bench, another program: kestrel-sweep publishes at its end, and the Lab
    // view lists its run unasked.
    Simulator sim;
    QVERIFY(sim.start());
    TestHome home;
    home.installRealScript();
    writeFile(dir.filePath("b/Kestrel/Kestrel.conf"),
              "[lab]\nuri=" + server.uri("bench_b").uri.toUtf8() + "\nbench=bench B\n");
    const ToolRun other =
        runTool(kestrelToolPath("sweep/kestrel-sweep"),
                {"--source", sim.sourceAddress() + ':' + sim.sourcePort(), "--meter",
                 sim.meterAddress() + ':' + sim.meterPort(), "--home", home.path(), "--start",
                 "0.1", "--stop", "0.7", "--steps", "6", "--store", dir.filePath("b.sqlite")},
                {"XDG_CONFIG_HOME=" + dir.filePath("b")});
    QCOMPARE(other.exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(lab.model()->rowCount(), 2, 10000);
    QCOMPARE(lab.model()->benches(), (QStringList{"bench A", "bench B"}));
    lab.benchChoice()->setCurrentIndex(lab.benchChoice()->findData("bench B"));
    QCOMPARE(lab.filter()->rowCount(), 1);
    lab.search()->setText("no run says this");
    QCOMPARE(lab.filter()->rowCount(), 0);
    lab.search()->clear();

    // Drawn as the current run, its numbers as the lab keeps them; a fit is shown, not kept.
    const QModelIndex row = lab.filter()->index(0, 0);
    const QString uuid = row.data(LabRunsModel::uuidRole).toString();
    lab.table()->setCurrentIndex(row);
    lab.showButton()->click();
    QTRY_VERIFY(vc.session().currentRun() && vc.session().currentRun()->points.size() == 7);
    const std::optional<LabRun> kept = LabStore(server.uri("kestrel_viewer")).load(uuid);
    QVERIFY(kept);
    QCOMPARE(vc.session().currentRun()->points, kept->stored.run.points);
    QVERIFY2(bench.status().contains("bench B: run at") && bench.status().contains("read-only"),
             qPrintable(bench.status()));
    QVERIFY(bench.window->chart().shownRuns().size() >= 2);
    bench.window->analysis().fitButton()->click();
    QTRY_VERIFY(bench.window->analysis().resultsText().contains("R = "));
    QTest::qWait(300);
    QCOMPARE(server.psql("SELECT count(*) FROM fits"), QByteArray("0\n"));
    {
        RunDatabase local(options.storePath); // nor is the lab's run made one of this bench's
        QCOMPARE(local.open(), QString());
        QVERIFY(local.load(1)->run.fits.empty() && !local.load(2));
    }

    // The server away: the sweep runs as ever, the line says what waits, and the run goes
    // up once the server is back.
    QVERIFY(!server.ctl("stop").startsWith("failed"));
    vc.IVsteps->setText("200");
    vc.ivRun->click();
    QTRY_VERIFY(vc.session().isSweeping());
    vc.labController()->publishSoon(); // a sweep is never shared with publishing
    QVERIFY(!vc.labController()->isPublishing());
    QTRY_VERIFY(!vc.session().isSweeping());
    QVERIFY(!bench.link->outputOn());
    QTRY_VERIFY_WITH_TIMEOUT(!vc.labWaiting->isHidden(), 10000);
    QCOMPARE(vc.session().currentRun()->points.size(), std::size_t(201));
    QVERIFY2(vc.labWaiting->text().startsWith(
                 QString("Lab store: 1 run waiting — the server at 127.0.0.1:%1 refused the "
                         "connection: ")
                     .arg(server.port())),
             qPrintable(vc.labWaiting->text()));
    QTRY_VERIFY(lab.stateLine()->text().startsWith("Not following the lab store:"));
    QVERIFY(!server.ctl("start").startsWith("failed"));
    QTRY_VERIFY_WITH_TIMEOUT(vc.labWaiting->isHidden(), 3 * LabController::firstRetryMs + 5000);
    QCOMPARE(server.psql("SELECT count(*) FROM runs WHERE bench = 'bench A'"), QByteArray("2\n"));
    QTRY_COMPARE_WITH_TIMEOUT(lab.model()->rowCount(), 3, 3 * LabController::firstRetryMs + 5000);
}

// A server that takes connections and never answers holds a publish up: closing the
// window does not wait for it, and another kestrel-runs takes the publish over.
void TestWindow::closingHandsAPublishOn()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            held.emplace_back(socket);
    });
    QTemporaryDir dir;
    const SharedSettingsIn settings(dir.path());
    const SessionOptions options = keptIn(dir);
    Bench bench("[General]\n", options);
    QString why;
    QVERIFY(bench.window->saveLabSettings(
        QString("postgresql://bench_a@127.0.0.1:%1/kestrel_lab").arg(silent.serverPort()), "",
        &why));
    QTRY_COMPARE(held.size(), std::size_t(1)); // the Lab view, waiting for an answer
    bench.identifyBoth();
    bench.vc().ivRun->click();
    QTRY_VERIFY(!bench.vc().session().isSweeping());
    QTRY_VERIFY(bench.vc().labController()->isPublishing() && held.size() == 2);
    QElapsedTimer closing;
    closing.start();
    bench.window->close();
    bench.window.reset();
    QVERIFY2(closing.elapsed() < labConnectTimeoutS * 1000 / 2,
             qPrintable(QString::number(closing.elapsed())));
    QTRY_COMPARE(held.size(), std::size_t(3)); // the publish, taken over
}

// The Lab tab's three filters, alone and together, over runs of three benches and ages.
void TestWindow::theLabViewNarrowsByBenchTimeAndText()
{
    LabPanel panel;
    std::vector<LabRun> runs(4);
    const QDateTime now = QDateTime::currentDateTime();
    const std::tuple<const char*, int, const char*> made[] = {{"bench A", 0, ""},
                                                              {"bench B", -3, "gate leak"},
                                                              {"bench B", -20, ""},
                                                              {"bench C", -40, "leak"}};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& [bench, days, note] = made[i];
        runs[i].stored.uuid = QString::number(i);
        runs[i].stored.bench = bench;
        runs[i].stored.run.started = now.addDays(days);
        runs[i].stored.note = note;
    }
    panel.setRuns(runs);
    QCOMPARE(panel.benchChoice()->count(), 4); // every bench, and each of three
    const auto shown = [&panel] {
        QStringList uuids;
        for (int row = 0; row < panel.filter()->rowCount(); ++row)
            uuids << panel.filter()->index(row, 0).data(LabRunsModel::uuidRole).toString();
        return uuids.join(' ');
    };
    QCOMPARE(shown(), "0 1 2 3");
    panel.timeChoice()->setCurrentIndex(panel.timeChoice()->findData(7));
    QCOMPARE(shown(), "0 1");
    panel.timeChoice()->setCurrentIndex(panel.timeChoice()->findData(30));
    QCOMPARE(shown(), "0 1 2");
    panel.timeChoice()->setCurrentIndex(panel.timeChoice()->findData(1));
    QCOMPARE(shown(), "0");
    panel.timeChoice()->setCurrentIndex(0);
    panel.search()->setText("LEAK");
    QCOMPARE(shown(), "1 3");
    panel.benchChoice()->setCurrentIndex(panel.benchChoice()->findData("bench B"));
    QCOMPARE(shown(), "1");
    // A new listing keeps the filters and the bench chosen.
    panel.setRuns(runs);
    QCOMPARE(panel.benchChoice()->currentData().toString(), "bench B");
    QCOMPARE(shown(), "1");
}

void TestWindow::aHoldReadsOneLevelUntilStop()
{
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    HistoryPanel& history = bench.window->history();
    bench.identifyBoth();
    vc.ivShape->setCurrentIndex(vc.ivShape->findData("hold"));
    QVERIFY(!vc.IVstart->isVisible() && !vc.IVsteps->isVisible() && !vc.ivCycles->isVisible() &&
            vc.ivHoldLevel->isEnabled() && vc.ivDuration->isEnabled());
    for (const auto& [level, duration, field] :
         {std::tuple{"1,5", "", vc.ivHoldLevel.data()}, {"0.3", "0", vc.ivDuration.data()}}) {
        vc.ivHoldLevel->setText(level);
        vc.ivDuration->setText(duration);
        vc.ivRun->click();
        QVERIFY2(field->styleSheet().contains("border") && field->toolTip() == bench.status(),
                 qPrintable(bench.status()));
    }
    // 20 min at this test's 2 ms tick: asked about, counted from the tick.
    vc.ivDuration->setText("1200");
    bench.answer = false;
    vc.ivRun->click();
    QCOMPARE(bench.questions,
             QStringList{"This hold has 600,001 points and takes about 20 min 0 s. Start it?"});
    QVERIFY(!bench.link->outputOn());

    bench.answer = true;
    vc.ivDuration->clear(); // until Stop
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QTRY_VERIFY(vc.sweep().pointsDone() >= 30 && vc.ivProgress->text().endsWith(", until Stop"));
    BarChart& chart = bench.window->chart();
    QVERIFY(chart.overTime() && vc.xAxis->text() == "Horizontal: Time (s)");
    vc.ivStop->click();
    QVERIFY(finished.wait(5000));
    const Run& run = *vc.sweep().run();
    QCOMPARE(
        bench.status(),
        QString("Hold stopped after %1 points. The source output is off.").arg(run.points.size()));
    QCOMPARE(bench.link->commands("source").filter(":SOUR1:APPL:DC"),
             QStringList{":SOUR1:APPL:DC 1,1,0.3"});
    QVERIFY(!bench.link->outputOn());
    QVERIFY(run.points.back() == (IVPoint{0.3, 0.3 / 1000}));
    // The chart draws the run's points against its times; the store keeps them all.
    const ChartPointList& drawn = chart.trace(history.current())->points();
    QVERIFY(drawn.size() == run.points.size() &&
            drawn.back().sourceVolt == double(run.pointMs.back()) / 1000);
    QTRY_COMPARE(cell(history, history.rowOf(history.current()), Column::Points),
                 countText(qint64(run.points.size())));
    QCOMPARE(cell(history, history.rowOf(history.current()), Column::Shape), "hold until stopped");
    QCOMPARE(cell(history, history.rowOf(history.current()), Column::Range), "0.3 V");
    QVERIFY(bench.settingsText().contains("sweepshape=hold\n") &&
            bench.settingsText().contains("holdlevel=0.3\n"));

    // A hold of a duration ends by itself, one point a tick; fits are refused.
    vc.ivDuration->setText("0.1");
    vc.ivRun->click();
    QVERIFY(finished.wait(5000));
    QTRY_COMPARE(cell(history, history.rowOf(history.current()), Column::Shape), "hold 0.1 s");
    QVERIFY(bench.status().startsWith("Hold complete: 51 points over "));
    bench.window->analysis().fitButton()->click();
    QTRY_VERIFY(bench.window->analysis().resultsText().startsWith("A hold is a time trace"));
}

void TestWindow::savesAndExportsTheRunItShows()
{
    QByteArray stored;
    QTemporaryDir dir;
    {
        Bench bench;
        ViewController& vc = bench.vc();
        bool asked = false;
        QStringList proposed;
        vc.showSavePanel = [&](const QString& name) {
            asked = true;
            proposed << name;
            return dir.filePath("my \"quoted\" data's $HOME *.txt");
        };
        vc.savebutton->click();
        QCOMPARE(bench.status(), "Nothing to save: no sweep has run yet.");
        QVERIFY(!asked);

        bench.identifyBoth();
        vc.drainSensitivity->setCurrentIndex(3);
        vc.ivLimit->setText("0.25");
        vc.IVsteps->setText("2");
        vc.ivSettle->setText("150");
        vc.meterRate->setCurrentText("Fast");
        QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
        vc.ivRun->click();
        QVERIFY(finished.wait(10000));
        QCOMPARE(bench.status(), "Sweep complete: 3 points.");
        QCOMPARE(vc.ivProgress->value(), 3);
        // The rate chosen is set up; each reading waits the settle time after its level
        // was confirmed.
        QVERIFY(bench.link->commands("meter").contains(":RATE:CURR:DC F"));
        qint64 confirmed = -1;
        int readings = 0;
        for (const auto& [ms, line] : bench.link->timedLog()) {
            if (line == "source :SYST:ERR?")
                confirmed = ms;
            if (line == "meter :MEAS:CURR:DC?") {
                QVERIFY2(confirmed >= 0 && ms - confirmed >= 150, qPrintable(QString::number(ms)));
                ++readings;
            }
        }
        QCOMPARE(readings, 3);
        QCOMPARE(bench.window->chart().livePointCount(), 3);
        QVERIFY(!vc.xAxis->isHidden());

        QStringList printed;
        vc.printLine = [&](const QString& line) { printed << line; };
        vc.savebutton->click();
        QTRY_VERIFY(bench.status().startsWith("Saved"));
        const QString path = dir.filePath("my \"quoted\" data's $HOME *.txt");
        QCOMPARE(bench.status(), "Saved 3 points to " + path);
        QCOMPARE(printed, QStringList{path});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("[[-1.0, -0.001], [0.0, 0.0], [1.0, 0.001]]\n"));

        // A name from the run's start; the folder last used, once there is one.
        const QString name = "iv-" + QDateTime::currentDateTime().toString("yyyy-MM-dd-");
        QVERIFY2(proposed.size() == 1 && QFileInfo(proposed[0]).fileName().startsWith(name) &&
                     proposed[0].endsWith(".txt") && !proposed[0].startsWith(dir.path()),
                 qPrintable(proposed.join(' ')));
        vc.showCsvPanel = [&](const QString& name) {
            proposed << name;
            return dir.filePath("iv.csv");
        };
        vc.csvbutton->click();
        QTRY_COMPARE(bench.status(), "Exported 3 points to " + dir.filePath("iv.csv"));
        QString png = dir.filePath("chart.png");
        vc.showChartPanel = [&](const QString& name) {
            proposed << name;
            return png;
        };
        vc.exportChart->click();
        // Without a store, the run is named by its start.
        QCOMPARE(bench.status(), "Chart of the sweep at " +
                                     vc.session().currentRun()->started.toString("HH:mm") +
                                     " written to " + png);
        QVERIFY(!QImage(png).isNull());
        QCOMPARE(QFileInfo(proposed[1]).dir().path(), dir.path());
        QCOMPARE(QFileInfo(proposed[2]).completeBaseName(),
                 QFileInfo(proposed[0]).completeBaseName());
        QVERIFY(proposed[2].endsWith(".png"));
        stored = bench.settingsText();
    }
    // The endpoints of the identifications and the sweep fields come back next time.
    Bench again(stored);
    ViewController& vc = again.vc();
    QCOMPARE(vc.sourceip->text(), SimLink::source.address);
    QCOMPARE(vc.drainport->text(), SimLink::meter.port);
    QCOMPARE(vc.IVstart->text(), "-1");
    QCOMPARE(vc.IVsteps->text(), "2");
    QCOMPARE(vc.drainSensitivity->currentIndex(), 3);
    QCOMPARE(vc.ivLimit->text(), "0.25");
    QCOMPARE(vc.ivSettle->text(), "150");
    QCOMPARE(vc.meterRate->currentText(), "Fast");
}

void TestWindow::closingOrASignalSwitchesTheOutputOff_data()
{
    QTest::addColumn<int>("signalNumber"); // 0: the window is closed
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("family"); // the gate stepped by a second source
    QTest::newRow("closed") << 0 << "The window was closed after" << false;
    QTest::newRow("SIGTERM") << SIGTERM << "Ended by SIGTERM after" << false;
    QTest::newRow("SIGHUP") << SIGHUP << "Ended by SIGHUP after" << false;
    QTest::newRow("closed mid-family") << 0 << "The window was closed after" << true;
}

void TestWindow::closingOrASignalSwitchesTheOutputOff()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, message);
    QFETCH(bool, family);
    Bench bench("[General]\n", {}, family ? "mosfet" : "resistor:1000");
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::received, bench.window.get(),
                     &MainWindow::endBySignal);
    bench.identifyBoth();
    if (family) {
        bench.vc().stepFamily->setChecked(true);
        bench.vc().stepip->setText(SimLink::step.address);
        bench.vc().stepport->setText(SimLink::step.port);
        bench.vc().stepIdentify->click();
        QTRY_VERIFY(bench.vc().session().isIdentified(Session::Which::Step));
    }
    bench.link->setDelayMs(20);
    bench.vc().IVsteps->setText("1000");
    bench.vc().ivRun->click();
    QTRY_VERIFY(bench.vc().sweep().pointsDone() >= 1);
    // With no store keeping the run and nothing saved, closing asks first; No keeps
    // the window and the sweep.
    bench.answer = false;
    bench.window->close();
    QVERIFY(bench.window->isVisible() && bench.vc().sweep().isRunning());
    QCOMPARE(bench.questions.size(), 1);
    QVERIFY2(bench.questions[0].startsWith("Runs are not being kept. The last sweep's ") &&
                 bench.questions[0].endsWith(" points were not saved and are kept nowhere else. "
                                             "Close Kestrel anyway?"),
             qPrintable(bench.questions[0]));
    bench.answer = true;
    if (signalNumber)
        raise(signalNumber);
    else
        bench.window->close();
    QTRY_VERIFY(!bench.window->isVisible());
    QVERIFY(!bench.vc().sweep().isRunning());
    QCOMPARE(bench.link->commands("source").last(3),
             QStringList({":OUTP1 OFF", ":SYST:ERR?", ":OUTP1?"}));
    QVERIFY(!bench.link->outputOn() && !bench.link->stepOutputOn());
    const auto run = bench.vc().sweep().run();
    QCOMPARE(run->outcome, Run::Outcome::Interrupted);
    QVERIFY2(run->message.startsWith(message) &&
                 run->message.endsWith(family ? "The source output is off. The step source output "
                                                "is off."
                                              : "The source output is off."),
             qPrintable(run->message));
}

void TestWindow::saysOnceWhatAnUnfinishedSweepLeft_data()
{
    QTest::addColumn<QString>("guard"); // empty: no guard's word
    QTest::addColumn<bool>("off");
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("stepGuard"); // a family's curve: its step source guard's word
    QTest::addColumn<bool>("stepOff");
    QTest::newRow("the guard switched it off")
        << "The guard switched the source off at 19:15:02." << true
        << " The guard switched the source off at 19:15:02."
        << "" << false;
    QTest::newRow("the guard could not")
        << "The guard could not switch the source off: no reply" << false
        << " The source output may still be on: The guard could not switch the source off: no "
           "reply. Use Switch source off."
        << "" << false;
    QTest::newRow("no guard") << "" << false
                              << " The source output may still be on: no switch-off was recorded. "
                                 "Use Switch source off."
                              << "" << false;
    QTest::newRow("both guards switched off")
        << "The guard switched the source off at 19:15:02." << true
        << " The guard switched the source off at 19:15:02. The guard switched the step source off "
           "at 19:15:03."
        << "The guard switched the step source off at 19:15:03." << true;
    QTest::newRow("the step source's guard could not")
        << "The guard switched the source off at 19:15:02." << true
        << " The guard switched the source off at 19:15:02. The guard could not switch the step "
           "source off: no reply. The step source output may still be on."
        << "The guard could not switch the step source off: no reply" << false;
}

void TestWindow::saysOnceWhatAnUnfinishedSweepLeft()
{
    QFETCH(QString, guard);
    QFETCH(bool, off);
    QFETCH(QString, then);
    QFETCH(QString, stepGuard);
    QFETCH(bool, stepOff);
    QTemporaryDir dir;
    const QString storePath = dir.filePath("runs.sqlite");
    const ProcessId gone{999999999, 1}; // no such process
    Run run;
    run.started = QDateTime::currentDateTime();
    if (!stepGuard.isEmpty())
        run.settings.step.emplace().source = SimLink::step;
    {
        RunDatabase store(storePath);
        QVERIFY(store.open().isEmpty());
        const qint64 id = store.beginRun(run, "Kestrel", gone);
        for (int i = 0; i < 3; ++i)
            QVERIFY(store.addPoint(id, i, i * 0.1, i * 1e-4, i * 100));
        QVERIFY(guard.isEmpty() || store.recordGuard(gone, run.settings.source, {id}, off, guard));
        QVERIFY(stepGuard.isEmpty() ||
                store.recordGuard(gone, SimLink::step, {id - 1, id}, stepOff, stepGuard, true));
    }
    const SessionOptions options{storePath, "Kestrel", false, {}};
    qint64 beganId = 0;
    {
        Bench bench("[General]\n", options);
        QTRY_COMPARE(bench.status(), "The sweep started at " + run.started.toString("HH:mm") +
                                         " did not finish; its 3 points are kept." + then);
        // Kept in the store as it is measured, a sweep needs no question at closing.
        bench.identifyBoth();
        bench.vc().IVsteps->setText("2");
        QSignalSpy finished(&bench.vc().sweep(), &SweepEngine::finished);
        QSignalSpy begun(&bench.vc().session().recorder(), &RunRecorder::begun);
        bench.vc().ivRun->click();
        QVERIFY(finished.wait(10000));
        QTRY_COMPARE(begun.count(), 1);
        beganId = begun[0][0].toLongLong();
        bench.window->close();
        QVERIFY(bench.questions.isEmpty());
    }
    Bench again("[General]\n", options); // said once
    QTest::qWait(200);
    QCOMPARE(again.status(), "Identify both instruments, then press Run.");
    RunDatabase store(storePath);
    QVERIFY(store.open().isEmpty());
    const auto runs = store.list();
    QVERIFY(runs.size() == 2 && runs[0].pointCount == 3);
    QCOMPARE(runs[0].id, beganId);
    QCOMPARE(runs[0].run.outcome, Run::Outcome::Completed);
    QCOMPARE(runs[1].run.outcome, Run::Outcome::Interrupted);
}

void TestWindow::aStoreThatFailsIsALastingWarning()
{
    QTemporaryDir dir;
    const QString storePath = dir.filePath("runs.sqlite");
    QFile text(storePath);
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("my notes\n") > 0);
    text.close();
    Bench bench("[General]\n", SessionOptions{storePath, "Kestrel", false, {}});
    ViewController& vc = bench.vc();
    QTRY_VERIFY(vc.storeWarning->isVisible());
    QCOMPARE(vc.storeWarning->text(), "Runs are not being kept: " + storePath +
                                          " is not a SQLite database (file is not a "
                                          "database); it was left as it is");
    bench.identifyBoth();
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QVERIFY(finished.wait(10000));
    QVERIFY(vc.storeWarning->isVisible() && bench.status().startsWith("Sweep complete"));
    QVERIFY(text.open(QIODevice::ReadOnly));
    QCOMPARE(text.readAll(), QByteArray("my notes\n"));
    bench.window->close();
    QCOMPARE(bench.questions.size(), 1);
}

// Open brings a file in as a run, the history lists it, ticks show runs, the selected
// run is the one saved, notes are kept and deleting asks.
void TestWindow::everyRunIsAtHand()
{
    QTemporaryDir dir;
    const QString good = dir.filePath("bench 3 diode.txt");
    const QString bad = dir.filePath("notes.csv");
    const QByteArray data = "[[0.0, 1e-06], [0.5, 2.5e-06]]\n";
    for (const auto& [path, text] : {std::pair{good, data}, {bad, QByteArray("# x\n1,2,3\n")}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    const SessionOptions options = keptIn(dir);
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    HistoryPanel& history = bench.window->history();
    QTreeView& table = *history.table();
    RunHistoryModel& model = *history.model();
    BarChart& chart = bench.window->chart();

    vc.openPath(bad);
    QTRY_VERIFY(bench.status().startsWith("Not opened: " + bad + ": line 2"));
    QCOMPARE(model.rowCount(), 0);
    vc.openPath(good);
    QTRY_COMPARE(bench.status(), "Opened " + good + " as run 1.");
    QTRY_COMPARE(model.rowCount(), 1);
    QCOMPARE(cell(history, 0, Column::Note), "bench 3 diode.txt");
    // The file held points alone: nothing else is made up for it.
    QCOMPARE(cell(history, 0, Column::Shape), "not recorded");
    QCOMPARE(cell(history, 0, Column::Range), "not recorded");
    QCOMPARE(cell(history, 0, Column::Measured), "0 V to 0.5 V");
    QTRY_VERIFY(chart.isShown(1) && chart.currentRun() == 1);
    QCOMPARE(history.current(), 1);

    bench.identifyBoth();
    vc.IVsteps->setText("2");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QVERIFY(finished.wait(10000));
    // The sweep's row: newest first, selected, ended as the sweep did.
    QTRY_COMPARE(cell(history, 0, Column::Outcome), "completed");
    QCOMPARE(cell(history, 0, Column::Points), "3");
    QCOMPARE(history.current(), 2);
    QVERIFY(chart.isShown(1) && chart.isShown(2) && chart.currentRun() == 2);
    tick(history, 1, false);
    QVERIFY(!chart.isShown(1));
    // Shown again later, an older run stays under the current one.
    tick(history, 1, true);
    QTRY_VERIFY(chart.isShown(1));
    QCOMPARE(chart.currentRun(), 2);
    // A double-click edits the note.
    table.scrollTo(model.index(0, Column::Note)); // a narrow panel scrolls sideways
    const QRect noteCell = table.visualRect(model.index(0, Column::Note));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, noteCell.center());
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, noteCell.center());
    QTRY_VERIFY(table.viewport()->findChild<QLineEdit*>());
    QLineEdit* editor = table.viewport()->findChild<QLineEdit*>();
    editor->selectAll();
    QTest::keyClicks(editor, "after the anneal");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(cell(history, 0, Column::Note), "after the anneal");

    // The selected run is the one Save writes.
    table.setCurrentIndex(model.index(1, 0));
    QTRY_COMPARE(vc.session().currentRun()->points.size(), std::size_t(2));
    vc.showSavePanel = [&](const QString&) { return dir.filePath("again.txt"); };
    vc.savebutton->click();
    QTRY_VERIFY(bench.status().startsWith("Saved 2 points"));
    QFile saved(dir.filePath("again.txt"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), data);

    bench.answer = false;
    QTest::keyClick(&table, Qt::Key_Delete);
    QVERIFY(bench.questions.last().startsWith("Delete run 1, started "));
    bench.answer = true;
    QTest::keyClick(&table, Qt::Key_Delete);
    QTRY_COMPARE(model.rowCount(), 1);
    QCOMPARE(cell(history, 0, Column::Note), "after the anneal");
    RunDatabase store(options.storePath);
    QVERIFY(store.open().isEmpty());
    QVERIFY(store.list().size() == 1 && store.list().front().note == "after the anneal");
}

void TestWindow::theChartExportedDrawsTheCurrentRun_data()
{
    QTest::addColumn<QList<int>>("unticked");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QList<int>>("drawn");
    QTest::newRow("current run not ticked")
        << QList<int>{1} << 1 << "runs 1, 2 and 3" << QList<int>{1, 2, 3};
    QTest::newRow("current run ticked") << QList<int>{1} << 2 << "runs 2 and 3" << QList<int>{2, 3};
    QTest::newRow("nothing ticked") << QList<int>{1, 2, 3} << 2 << "run 2" << QList<int>{2};
}

// Export chart writes the run Save and Export CSV write, whether or not it is ticked,
// and says which runs the picture holds; the chart on screen stays as it was.
void TestWindow::theChartExportedDrawsTheCurrentRun()
{
    QFETCH(QList<int>, unticked);
    QFETCH(int, chosen);
    QFETCH(QString, named);
    QFETCH(QList<int>, drawn);
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    {
        RunDatabase store(options.storePath);
        QCOMPARE(store.open(), QString());
        for (int id = 1; id <= 3; ++id) {
            Run run = std::get<Run>(readRunFile("[[0.1, 1e-05], [0.2, 2e-05]]"));
            run.points.resize(std::size_t(id) + 1, IVPoint{0.1 * id, -1e-5 * id});
            QCOMPARE(store.importRun(run, "test"), id);
        }
    }
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    HistoryPanel& history = bench.window->history();
    BarChart& chart = bench.window->chart();
    QTRY_VERIFY(chart.isShown(1) && chart.isShown(2) && chart.isShown(3));
    for (const int id : unticked)
        tick(history, history.rowOf(id), false);
    history.table()->setCurrentIndex(history.model()->index(history.rowOf(chosen), 0));
    QTRY_VERIFY(vc.session().currentRun() &&
                vc.session().currentRun()->points.size() == std::size_t(chosen + 1));
    const QList<qint64> shown = chart.shownRuns();

    QString svg = dir.filePath("chart.svg");
    vc.showChartPanel = [&](const QString&) { return svg; };
    vc.exportChart->click();
    QCOMPARE(bench.status(), "Chart of " + named + " written to " + svg);
    QFile file(svg);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray picture = file.readAll();
    for (int id = 1; id <= 3; ++id) // each run drawn has its line in the legend
        QVERIFY2(picture.contains(QString(">Run %1, ").arg(id).toUtf8()) == drawn.contains(id),
                 qPrintable(QString::number(id)));
    QCOMPARE(chart.shownRuns(), shown);
}

// A run read to be chosen comes without its chart records; ticked meanwhile, it is still
// drawn, from the read made for the chart.
void TestWindow::aRunChosenThenTickedIsDrawn()
{
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    {
        RunDatabase store(options.storePath);
        QCOMPARE(store.open(), QString());
        const Run run = std::get<Run>(readRunFile("[[0.1, 1e-05], [0.2, 2e-05]]"));
        QVERIFY(store.importRun(run, "test") == 1 && store.importRun(run, "test") == 2);
    }
    Bench bench("[General]\n", options);
    HistoryPanel& history = bench.window->history();
    BarChart& chart = bench.window->chart();
    QTRY_VERIFY(chart.isShown(1) && chart.isShown(2));
    tick(history, history.rowOf(1), false);
    QVERIFY(!chart.isShown(1));
    history.table()->setCurrentIndex(
        history.model()->index(history.rowOf(1), 0)); // read to be chosen
    tick(history, history.rowOf(1), true);        // and read again to be drawn
    QTRY_VERIFY(chart.isShown(1));
    QCOMPARE(chart.trace(1)->points().size(), std::size_t(2));
    QTRY_VERIFY(bench.vc().session().currentRun() &&
                bench.vc().session().currentRun()->points.size() == 2);
}

// 1366x768 less a desktop panel: nothing is cut off or overlaps, and that holds larger.
void TestWindow::fitsALaptopScreen()
{
    Bench bench;
    MainWindow& window = *bench.window;
    QVERIFY2(window.minimumSizeHint().height() <= 640,
             qPrintable(QString::number(window.minimumSizeHint().height())));
    QList<int> statusHeights;
    for (const QSize size : {QSize(1366, 640), QSize(1920, 1050)}) {
        window.resize(size);
        QTRY_COMPARE(window.size(), size);
        const QRect inside = window.rect();
        QList<QRect> taken;
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (!w->isVisible() || w->parentWidget() == nullptr ||
                !qobject_cast<QGroupBox*>(w->parentWidget()))
                continue;
            const QRect at(w->mapTo(&window, QPoint(0, 0)), w->size());
            QVERIFY2(inside.contains(at), qPrintable(w->objectName()));
            QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(w->objectName()));
            for (const QRect& other : taken)
                QVERIFY2(!other.intersects(at), qPrintable(w->objectName()));
            taken << at;
        }
        QVERIFY(bench.window->chart().height() >= 260);
        statusHeights << bench.vc().sweepstatus->height();
    }
    QVERIFY(statusHeights[1] > statusHeights[0] + 200); // the status area grows
}

// The current run's fit: its lines, its curve over the run, kept with the run and written
// in its CSV. Shift+drag marks the window (a plain drag still pans); a window with too
// few points says so and draws nothing. A new sweep clears the fit; choosing the run
// again shows the one kept.
void TestWindow::readsTheDeviceOffItsCurve()
{
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    AnalysisPanel& panel = bench.window->analysis();
    BarChart& chart = bench.window->chart();
    bench.identifyBoth();
    vc.IVstart->setText("-1");
    vc.IVstop->setText("1");
    vc.IVsteps->setText("20");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QVERIFY(finished.wait(10000));
    QTRY_COMPARE(bench.window->history().current(), 1);
    panel.fitButton()->click();
    QTRY_VERIFY(panel.resultsText().startsWith("R = "));
    const double ohms = panel.resultsText().section(' ', 2, 2).toDouble();
    QVERIFY2(std::abs(ohms / 1000.0 - 1.0) < 1e-3, qPrintable(panel.resultsText()));
    QVERIFY(chart.fitGraph() && chart.fitGraph()->name() == "linear fit" &&
            chart.fitGraph()->dataCount() > 1);
    vc.showCsvPanel = [&](const QString&) { return dir.filePath("iv.csv"); };
    vc.csvbutton->click();
    QTRY_VERIFY(bench.status().startsWith("Exported 21 points"));
    QFile csv(dir.filePath("iv.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QByteArray text = csv.readAll();
    QVERIFY2(text.contains("\n# fit linear: R = "), text.constData());
    QCOMPARE(std::get<Run>(readRunFile(text)).points.size(), std::size_t(21));

    QCustomPlot* plot = chart.plot();
    const auto drag = [plot](double fromVolts, double toVolts, Qt::KeyboardModifiers keys) {
        const double y = plot->axisRect()->center().y();
        const QPointF from(plot->xAxis->coordToPixel(fromVolts), y);
        const QPointF to(plot->xAxis->coordToPixel(toVolts), y);
        QMouseEvent press(QEvent::MouseButtonPress, from, plot->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, keys);
        QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         keys);
        QMouseEvent release(QEvent::MouseButtonRelease, to, plot->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, keys);
        for (QMouseEvent* event : {&press, &move, &release})
            QApplication::sendEvent(plot, event);
    };
    const QCPRange before = plot->xAxis->range();
    drag(0.12, 0.18, Qt::ShiftModifier); // between two levels
    QCOMPARE(plot->xAxis->range(), before);
    QVERIFY(chart.windowShown());
    QVERIFY2(std::abs(panel.from()->text().toDouble() - 0.12) < 0.01 &&
                 std::abs(panel.to()->text().toDouble() - 0.18) < 0.01,
             qPrintable(panel.from()->text() + " " + panel.to()->text()));
    QVERIFY(panel.from()->text().section('.', 1).size() <= 4); // what a pixel can mark
    drag(0.5, 0.0, Qt::NoModifier);
    QVERIFY(plot->xAxis->range().lower > before.lower + 0.4);
    panel.fitButton()->click();
    QTRY_VERIFY(panel.resultsText().endsWith('.') && !chart.fitGraph());
    QVERIFY2(!panel.resultsText().contains(" = "), qPrintable(panel.resultsText()));
    RunDatabase store(options.storePath);
    QCOMPARE(store.open(), QString());
    QCOMPARE(store.load(1)->run.fits.size(), std::size_t(1));

    vc.ivRun->click();
    QVERIFY(finished.wait(10000));
    QVERIFY(panel.resultsText().isEmpty() && !chart.fitGraph());
    QTRY_COMPARE(bench.window->history().model()->rowCount(), 2);
    bench.window->history().table()->setCurrentIndex(bench.window->history().model()->index(1, 0));
    QTRY_VERIFY(panel.resultsText().startsWith("R = ") && chart.fitGraph());
    QCOMPARE(panel.from()->text(), QString());
}

void TestWindow::profileListsFollowIdentifyAndTheSourceCanMeasure()
{
    SmuProfiles profiles;
    // With a store, nothing else is said at start: the status area holds what the
    // profiles' folder needs.
    Bench bench("[General]\n", {profiles.config.filePath("runs.db"), "Kestrel", false, {}});
    ViewController& vc = bench.vc();
    // The file that cannot be read is not listed, and said once, with where it fails.
    QVERIFY2(bench.status().contains("broken.toml, line 4, field source.level"),
             qPrintable(bench.status()));
    // Each list holds the profiles that can fill its role.
    const QStringList sources = items(vc.sourceProfile), meters = items(vc.meterProfile);
    for (const char* both : {"default", "smu", "keithley-2400"})
        QVERIFY2(sources.contains(both) && meters.contains(both), both);
    for (const char* supply : {"keysight-e36300", "siglent-spd"})
        QVERIFY2(sources.contains(supply) && !meters.contains(supply), supply);
    for (const char* meter : {"meteronly", "keysight-344xx"})
        QVERIFY2(meters.contains(meter) && !sources.contains(meter), meter);
    QVERIFY(!sources.contains("broken") && !meters.contains("broken"));
    QVERIFY(!vc.ivCompliance->isEnabled() && !vc.continueAtCompliance->isEnabled());
    QVERIFY(!vc.ivNplc->isEnabled());

    QSignalSpy shown(&vc, &ViewController::statusShown);
    bench.identifyBoth();
    for (const QList<QVariant>& said : std::as_const(shown)) // once: not again at Identify
        QVERIFY(!said.at(0).toString().contains("broken.toml"));
    QCOMPARE(vc.sourceProfile->currentText(), "smu");
    QCOMPARE(vc.meterProfile->currentText(), "default");
    QVERIFY(vc.sourcestatt->text().endsWith(" — profile smu"));
    QVERIFY(vc.ivCompliance->isEnabled() && vc.continueAtCompliance->isEnabled());
    QCOMPARE(vc.ivCompliance->placeholderText(), "default 105 µA");

    // The source measures: the meter's own fields are out of use, and the meter's
    // fields are the source profile's.
    QVERIFY(vc.sourceMeasures->isEnabled());
    vc.sourceMeasures->click();
    for (QWidget* field : std::initializer_list<QWidget*>{vc.drainip, vc.drainport,
                                                          vc.drainIdentify, vc.meterProfile})
        QVERIFY2(!field->isEnabled(), qPrintable(field->objectName()));
    QVERIFY(vc.session().meterIsSource());
    QCOMPARE(vc.meterProfile->currentText(), "smu");
    QCOMPARE(items(vc.drainSensitivity), (QStringList{"Auto", "1 mA"}));
    // Range 0 remembered from the default meter is not this meter's range 0.
    QCOMPARE(vc.drainSensitivity->currentText(), "Auto");
    QVERIFY(items(vc.meterRate).isEmpty() && !vc.meterRate->isEnabled());
    QVERIFY(vc.ivNplc->isEnabled());
    QCOMPARE(vc.ivNplc->placeholderText(), "0.1, 1, 10");
    QVERIFY(vc.drainstat->text().startsWith("The source measures: Kestrel,SIM-SOURCE"));

    // Back to two instruments: the meter must answer for itself again.
    vc.sourceMeasures->click();
    QVERIFY(vc.drainip->isEnabled() && vc.meterProfile->isEnabled());
    QVERIFY(!vc.session().isIdentified(Session::Which::Meter));
    QCOMPARE(items(vc.drainSensitivity).size(), 6);
    QCOMPARE(vc.drainSensitivity->currentText(), "20 mA"); // the one remembered for it

    // Another profile for the source, chosen from its list.
    vc.sourceProfile->setCurrentIndex(vc.sourceProfile->findText("default"));
    emit vc.sourceProfile->activated(vc.sourceProfile->currentIndex());
    QCOMPARE(vc.session().profile(Session::Which::Source)->name, "default");
    QVERIFY(vc.sourcestatt->text().endsWith(" — profile default"));
    QVERIFY(!vc.ivCompliance->isEnabled());
}

void TestWindow::aPointAtTheSourcesLimitIsMarked()
{
    SmuProfiles profiles;
    Bench bench;
    ViewController& vc = bench.vc();
    playSmu(*bench.link);
    vc.sourceip->setText(SimLink::source.address);
    vc.sourceport->setText(SimLink::source.port);
    vc.sourceIdentify->click();
    QTRY_VERIFY(vc.session().isIdentified(Session::Which::Source));
    vc.sourceMeasures->click();
    QVERIFY(vc.session().isIdentified(Session::Which::Meter));
    vc.IVstart->setText("0");
    vc.IVstop->setText("1");
    vc.IVsteps->setText("10");
    vc.drainSensitivity->setCurrentIndex(0); // Auto

    vc.ivNplc->setText("1,5");
    vc.ivRun->click();
    QVERIFY(bench.status().startsWith("NPLC must be empty"));
    QVERIFY(vc.ivNplc->styleSheet().contains("border"));
    vc.ivNplc->clear();
    vc.ivCompliance->setText("0.5 mA");
    vc.ivRun->click();
    QVERIFY(bench.status().startsWith("Compliance must be empty"));
    QVERIFY(vc.ivCompliance->styleSheet().contains("border"));
    QVERIFY(!vc.sweep().isRunning());

    // 0.5 V drives 0.5 mA through the kilohm: the sixth point is at the limit, and ends
    // the sweep.
    vc.ivCompliance->setText("0.0005");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QVERIFY(finished.wait(5000));
    const auto run = vc.sweep().run();
    QCOMPARE(run->outcome, Run::Outcome::Compliance);
    QCOMPARE(run->points.size(), std::size_t(6));
    QVERIFY(bench.link->commands("source").contains(":SOUR1:CURR:LIM 0.0005"));
    QVERIFY(bench.link->commands("meter").isEmpty());
    BarChart& chart = bench.window->chart();
    ScatterTrace* trace = chart.trace(*chart.liveRun());
    QCOMPARE(trace->compliancePoints(), (std::vector<std::size_t>{5}));
    chart.plot()->replot();
    for (const std::size_t i : {std::size_t(4), std::size_t(5)}) {
        const ivData point = trace->points()[i];
        const QPointF at(chart.plot()->xAxis->coordToPixel(point.sourceVolt),
                         chart.plot()->yAxis->coordToPixel(point.drainVolt));
        QMouseEvent move(QEvent::MouseMove, at, chart.plot()->mapToGlobal(at), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(chart.plot(), &move);
        QVERIFY2(chart.readoutText().contains(QString(", point %1:").arg(i + 1)),
                 qPrintable(chart.readoutText()));
        QCOMPARE(chart.readoutText().endsWith(", in compliance"), i == 5);
    }
    // Remembered for the next start.
    const QByteArray settings = bench.settingsText();
    for (const char* line : {"compliance=0.0005", "meterissource=true", "sweeprange=-1"})
        QVERIFY2(settings.contains(line), line);
}

// A family kept earlier: shown whole at start, chosen by its row (Save writes its last
// curve), exported whole as one CSV.
void TestWindow::aFamilyIsChosenAndExportedWhole()
{
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    {
        RunDatabase store(options.storePath);
        QCOMPARE(store.open(), QString());
        for (const int index : {0, 1}) {
            Run run;
            run.started = QDateTime::currentDateTime();
            run.outcome = Run::Outcome::Completed;
            run.settings.step = FamilyStep{"f1", index, 2, 1.5 + index, {}, {}, {}, {}};
            run.points = {{0.0, 0.0}, {1.0, 1e-3 * (index + 1)}};
            QCOMPARE(store.importRun(run, "test"), index + 1);
        }
    }
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    HistoryPanel& history = bench.window->history();
    QTRY_COMPARE(history.model()->rowCount(history.model()->index(0, 0)), 2);
    QCOMPARE(history.model()->indexOf(1).row(), 0); // listed second, stepped first
    QTRY_VERIFY(bench.window->chart().isShown(1) && bench.window->chart().isShown(2));
    history.table()->setCurrentIndex(history.model()->index(0, 0));
    QTRY_COMPARE(bench.status(), "The family's last curve, step 2.5 V, run 2, is the current "
                                 "run: Save writes its 2 points, Export CSV every curve of the "
                                 "family.");
    vc.showCsvPanel = [&](const QString&) { return dir.filePath("family.csv"); };
    vc.exportCsv();
    QTRY_VERIFY(bench.status().startsWith("Exported 2 curves, 4 points, to "));
    QFile csv(dir.filePath("family.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QVERIFY(csv.readAll().endsWith("\nstep_V,voltage_V,current_A\n1.5,0.0,0.0\n1.5,1.0,0.001\n"
                                   "2.5,0.0,0.0\n2.5,1.0,0.002\n"));
}

// What the status says next, how a limit is named, Save naming a stored run that has
// nothing, Clear earlier leaving the current run alone, the history at 1366 pixels, and
// Delete of the sweep being measured saying why not, where the progress leaves it.
void TestWindow::theWindowSpeaksOfTheRunItShows()
{
    QTemporaryDir dir;
    const SessionOptions options = keptIn(dir);
    Bench bench("[General]\n", options);
    ViewController& vc = bench.vc();
    HistoryPanel& history = bench.window->history();
    QCOMPARE(bench.status(), "Identify both instruments, then press Run.");
    bench.identifyBoth();
    QTRY_COMPARE(bench.status(), "Both instruments are identified: press Run.");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.IVsteps->setText("4");
    for (const char* start : {"12", "0", "0"}) { // the source refuses 12 V: no point
        vc.IVstart->setText(start);
        vc.ivLimit->setText(finished.size() == 2 ? "0.0005" : "");
        vc.ivRun->click();
        QVERIFY(finished.wait(10000));
    }
    QCOMPARE(bench.status(), "Current limit reached at 0.75 V: 750 µA is beyond the limit of "
                             "500 µA. The source output is off.");
    QTRY_VERIFY(history.rowOf(1) >= 0 && history.rowOf(2) >= 0);
    history.table()->setCurrentIndex(history.model()->index(history.rowOf(1), 0));
    QTRY_VERIFY(vc.session().currentRun() != vc.sweep().run());
    vc.savebutton->click();
    QCOMPARE(bench.status(), "Nothing to save: run 1 has no points.");
    history.table()->setCurrentIndex(history.model()->index(history.rowOf(2), 0));
    tick(history, history.rowOf(2), true); // drawn even if it was measured under a local key
    QTRY_VERIFY(bench.window->chart().isShown(2) && vc.session().currentRun()->points.size() == 5);
    vc.clearTraces->click();
    QCOMPARE(bench.window->chart().shownRuns(), QList<qint64>{2});

    bench.window->resize(1366, 768 - 40);
    QTRY_COMPARE(bench.window->width(), 1366);
    QCOMPARE(history.model()->headerData(Column::Range, Qt::Horizontal).toString(), "Levels");
    for (const Column column : {Column::Points, Column::Outcome})
        QVERIFY(history.table()->visualRect(history.model()->index(0, column)).right() <=
                history.table()->viewport()->width());
    for (QLabel* label : {vc.sourcestatt.data(), vc.drainstat.data()})
        QVERIFY2(!qobject_cast<WholeTextLabel*>(label)->isElided(), qPrintable(label->text()));

    vc.ivSettle->setText("200"); // time for the store to give the sweep its row
    vc.IVsteps->setText("1000");
    vc.ivRun->click();
    QTRY_VERIFY(history.current() == 4 && vc.sweep().pointsDone() >= 2);
    QTest::keyClick(history.table(), Qt::Key_Delete);
    const QString why = "The sweep being measured cannot be deleted; stop it first.";
    QCOMPARE(bench.status(), why);
    const int done = vc.sweep().pointsDone();
    QTRY_VERIFY(vc.sweep().pointsDone() > done + 3);
    QCOMPARE(bench.status(), why);
    vc.ivStop->click();
    QVERIFY(finished.wait(5000));
}

// The latest point shows at once however fast they come, and a reading that keeps the
// sweep waiting is counted up in seconds.
void TestWindow::progressShowsTheLatestPointAndWhatItWaitsFor()
{
    Bench bench;
    ViewController& vc = bench.vc();
    bench.identifyBoth();
    auto readings = std::make_shared<int>(0);
    bench.link->setHook([readings](const QString& to, const QString& command) {
        if (to == "meter" && command == ":MEAS:CURR:DC?" && ++*readings == 7)
            QThread::msleep(2300); // the seventh reading stalls
        return std::optional<LinkReply>();
    });
    vc.IVstart->setText("0");
    vc.IVsteps->setText("10");
    QSignalSpy finished(&vc.sweep(), &SweepEngine::finished);
    vc.ivRun->click();
    QTRY_VERIFY_WITH_TIMEOUT(vc.ivProgress->text().startsWith("Point 6 of 11, ends about "), 3000);
    QTRY_COMPARE(vc.ivProgress->text(), "Point 6 of 11 — waiting for the meter (1 s)");
    QTRY_COMPARE(vc.ivProgress->text(), "Point 6 of 11 — waiting for the meter (2 s)");
    QVERIFY(finished.wait(5000));
}

// A fit's lines wrap rather than lose their units; a label too small ends in an ellipsis
// and its tooltip holds the whole sentence.
void TestWindow::longTextReadsWhole()
{
    const QString sentence = "The forward region of the window holds too few points for the "
                             "diode model: widen the window, or sweep with more steps.";
    AnalysisPanel panel;
    panel.resize(420, 200);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.showFailure(sentence);
    QTextLayout& layout = *panel.results()->document()->firstBlock().layout();
    for (int i = 0; i < layout.lineCount(); ++i)
        QVERIFY(layout.lineAt(i).naturalTextWidth() <= panel.results()->viewport()->width());
    WholeTextLabel label(sentence);
    label.setFixedSize(240, 2 * label.fontMetrics().lineSpacing());
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label) && label.isElided());
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), label.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&label, &help);
    QTRY_COMPARE(QToolTip::text(), sentence);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
