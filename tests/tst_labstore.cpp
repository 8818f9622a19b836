#include "labserver/labserver.h"
#include "simulator.h"
#include "store/labstore.h"
#include "testhome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTest>

#include <array>
#include <csignal>
#include <pwd.h>
#include <thread>
#include <unistd.h>

using namespace kestrel;

// The lab store against a server the test starts, with the lab's roles.
class LabTest : public QObject
{
    Q_OBJECT
    LabServer server_;
    int stores_ = 0;

    QByteArray ctl(const char* what, const char* mode = "fast") { return server_.ctl(what, mode); }
    QByteArray psql(const QByteArray& sql) { return server_.psql(sql); }
    LabUri uri(const QString& role, const QString& options = "sslmode=disable")
    {
        return server_.uri(role, options);
    }
    // A local store with one ended run of `count` points and a fit, and a run still
    // running; the numbers are those a text round trip would most likely spoil.
    std::unique_ptr<RunDatabase> localStore(int count, const QString& note = "first light")
    {
        auto store =
            std::make_unique<RunDatabase>(server_.filePath(QString("s%1.sqlite").arg(++stores_)));
        if (!store->open().isEmpty())
            return nullptr;
        Run run;
        run.settings.plan = SweepPlan{-0.5, 0.1 + 0.2, count, SweepShape::Linear};
        run.settings.readings = 3;
        run.settings.nplc = 1.0 / 3;
        FamilyStep& step = run.settings.step.emplace();
        step.family = "f-1", step.index = 1, step.count = 3, step.level = 0.1 + 0.2;
        run.started = QDateTime::currentDateTime();
        std::vector<MeasuredPoint> points;
        points.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            points.push_back({i, i == 0 ? -0.0 : 1.0 / (i + 7), i == 1 ? 5e-324 : -1e-300 * i,
                              i * 3, i % 3 - 1, i % 2 ? std::sqrt(2.0) * i : NAN});
        const qint64 id = store->beginRun(run, "tst_labstore", ProcessId{}, note);
        run.outcome = Run::Outcome::Completed;
        run.ended = run.started.addSecs(5);
        run.outputOff = true;
        RunFit fit;
        fit.quantities = {{"R", 1.0 / 7, 1e-17, "Ohm"}, {"r2", 0.1, std::nullopt, ""}};
        if (!id || !store->addPoints(id, points) || !store->finishRun(id, run) ||
            !store->addFit(id, fit))
            return nullptr;
        run.outcome = Run::Outcome::Running;
        store->beginRun(run, "tst_labstore", thisProcess());
        return store;
    }
    // A run's numbers as their bytes, so that equal is equal bit for bit.
    static QByteArray bits(const Run& run)
    {
        QByteArray out = QByteArray::number(run.started.toMSecsSinceEpoch());
        const auto add = [&out](const auto& values) {
            out.append(reinterpret_cast<const char*>(values.data()),
                       qsizetype(values.size()) * qsizetype(sizeof(values[0])));
        };
        add(run.points), add(run.currentSd), add(run.inCompliance);
        for (const RunFit& fit : run.fits)
            for (const analysis::Quantity& q : fit.quantities)
                add(std::array{q.value, q.error.value_or(-1.0)});
        add(std::array{*run.settings.nplc, run.settings.plan.stop});
        // A family's curve keeps its family and its step level.
        if (const auto& step = run.settings.step)
            out += step->family.toUtf8() + QByteArray::number(step->index) +
                   QByteArray::number(step->count),
                add(std::array{step->level});
        return out;
    }

  private slots:
    void initTestCase()
    {
        const QString problem = server_.start();
        if (server_.skipped())
            QSKIP(qPrintable(problem));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(LabStore(uri("kestrel_owner")).open(), QString());
    }

    // Published once, read back bit for bit; again changes nothing; a later note and fit
    // go up, and nobody but the role that published it changes it or deletes anything.
    void publishesExactlyOnce()
    {
        auto local = localStore(7);
        QVERIFY(local);
        LabStore lab(uri("bench_a"));
        PublishResult result = lab.publish(*local);
        QCOMPARE(result.problem, QString());
        QCOMPARE(result.published, 1);
        const StoredRun mine = *local->load(1);
        std::optional<LabRun> there = lab.load(mine.uuid);
        QVERIFY2(there, qPrintable(lab.lastError()));
        QCOMPARE(bits(there->stored.run), bits(mine.run));
        QCOMPARE(there->ms, (std::vector<qint64>{0, 3, 6, 9, 12, 15, 18}));
        QCOMPARE(there->stored.note, "first light");
        QCOMPARE(lab.publish(*local).published, 0);
        QVERIFY(local->setNote(1, "second look") && local->addFit(1, mine.run.fits[0]));
        QCOMPARE(lab.publish(*local).published, 1);
        QCOMPARE(psql("SELECT count(*), max(note) FROM runs; SELECT count(*) FROM points; "
                      "SELECT count(*) FROM fit_quantities;"),
                 QByteArray("1|second look\n7\n4\n"));

        // Others may not change it, nor may the viewer publish, nor anyone delete.
        QVERIFY(local->setNote(1, "not theirs"));
        for (const auto& [role, words] : {std::pair{"bench_b", "from another role"},
                                          {"kestrel_viewer", "permission denied for table runs"}}) {
            result = LabStore(uri(role)).publish(*local);
            QVERIFY2(result.problem.contains(words), qPrintable(result.problem));
            QCOMPARE(result.waiting, 1);
        }
        QVERIFY(psql("SET ROLE bench_a; DELETE FROM points;").contains("permission denied"));
        QCOMPARE(psql("SELECT max(note) FROM runs"), QByteArray("second look\n"));

        // A wrong password, a server that cannot give TLS: refused, said whole, nothing lost.
        qputenv("PGPASSWORD", "wrong");
        result = LabStore(uri("bench_a")).publish(*local);
        qunsetenv("PGPASSWORD");
        QVERIFY(result.refused);
        QCOMPARE(labWaitingLine(result, uri("bench_a")),
                 QString("Lab store: 1 run waiting — the server at 127.0.0.1:%1 refused the "
                         "connection: %2")
                     .arg(server_.port())
                     .arg(result.problem));
        QVERIFY2(result.problem.contains("password authentication failed for user \"bench_a\""),
                 qPrintable(result.problem));
        result = LabStore(uri("bench_a", "sslmode=require&connect_timeout=2")).publish(*local);
        QVERIFY2(result.problem.contains("does not support SSL"), qPrintable(result.problem));
        QCOMPARE(lab.publish(*local).published, 1);
        QCOMPARE(psql("SELECT max(note) FROM runs"), QByteArray("not theirs\n"));
    }

    // The server stopped at once while another thread publishes a 100,000-point run:
    // nothing of it there; published whole, and in time, on the retry.
    void serverStoppedMidRun()
    {
        auto local = localStore(100000);
        QVERIFY(local);
        const QString uuid = local->load(1)->uuid;
        QProcess holder; // holds the points table, so the publisher waits mid-run
        holder.start(server_.bin() + "/psql",
                     {"-X", "-h", server_.dir(), "-p", QString::number(server_.port()), "-U",
                      "admin", "-d", "kestrel_lab"});
        holder.write("BEGIN; LOCK TABLE points IN EXCLUSIVE MODE; SELECT pg_sleep(30);\n");
        QTRY_VERIFY(psql("SELECT count(*) FROM pg_locks WHERE mode = 'ExclusiveLock' AND relation "
                         "= 'points'::regclass") == "1\n");
        PublishResult result;
        std::thread publisher([&, path = local->path()] {
            RunDatabase own(path); // each thread its own connections
            if (own.open().isEmpty())
                result = LabStore(uri("bench_a")).publish(own);
        });
        QTRY_COMPARE(psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                          "'kestrel' AND wait_event_type = 'Lock'"),
                     QByteArray("1\n"));
        QVERIFY(!ctl("stop", "immediate").startsWith("failed"));
        publisher.join();
        holder.waitForFinished();
        QCOMPARE(result.published, 0);
        QCOMPARE(result.waiting, 1);
        QVERIFY(!ctl("start").startsWith("failed"));
        QCOMPARE(psql(QString("SELECT count(*) FROM runs WHERE uuid = '%1'").arg(uuid).toUtf8()),
                 "0\n");
        LabStore lab(uri("bench_a"));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(lab.publish(*local).published, 1);
        qInfo("A 100,000-point run published in %lld ms", clock.elapsed());
        // A statement a point would take tens of seconds; kestrel-bench lab holds the
        // target of 2 s on a machine not busy with other tests.
        QVERIFY(clock.elapsed() < 8000);
        QCOMPARE(bits(lab.load(uuid)->stored.run), bits(local->load(1)->run));
    }

    // A sweep while the server is down ends as ever, output off, and says its run waits;
    // kestrel-runs publishes it later. Two benches then publish at once.
    void sweepWhileServerDown()
    {
        Simulator sim;
        QVERIFY(sim.start());
        TestHome home;
        home.installRealScript();
        const QStringList env{"XDG_CONFIG_HOME=" + server_.filePath("config")};
        const QString runs = kestrelToolPath("kestrel-runs"),
                      store = server_.filePath("bench.sqlite");
        ToolRun tool = runTool(
            runs,
            {"lab", "set",
             QString("postgresql://bench_a:a-pw@127.0.0.1:%1/kestrel_lab").arg(server_.port())},
            env);
        QCOMPARE(tool.exitCode, 2);
        QVERIFY2(tool.err.contains("password") && !tool.err.contains("a-pw"), tool.err);
        writeFile(server_.filePath("config/Kestrel/Kestrel.conf"), // set by hand
                  "[lab]\nuri=postgresql://bench_a:a-pw@127.0.0.1/kestrel_lab?password=a-pw\n");
        tool = runTool(runs, {"lab"}, env);
        QVERIFY2(tool.out.startsWith("lab store: postgresql://bench_a@127.0.0.1/kestrel_lab\n"),
                 tool.out);
        QVERIFY2(runTool(runs, {"publish"}, env).err.contains("holds a password"), tool.err);
        QCOMPARE(runTool(runs, {"lab", "set", uri("bench_a").uri}, env).exitCode, 0);
        QCOMPARE(runTool(runs, {"lab", "bench", "IV bench A"}, env).exitCode, 0);
        QVERIFY(!ctl("stop").startsWith("failed"));
        tool = runTool(kestrelToolPath("sweep/kestrel-sweep"),
                       {"--source", sim.sourceAddress() + ':' + sim.sourcePort(), "--meter",
                        sim.meterAddress() + ':' + sim.meterPort(), "--home", home.path(),
                        "--start", "0", "--stop", "1", "--steps", "4", "--store", store},
                       env);
        QVERIFY(!ctl("start").startsWith("failed"));
        QCOMPARE(tool.exitCode, 0);
        QVERIFY2(
            tool.err.contains(QString("kestrel-sweep: Lab store: 1 run waiting — the server at "
                                      "127.0.0.1:%1 refused the connection: ")
                                  .arg(server_.port())
                                  .toUtf8()),
            tool.err);
        QVERIFY(
            runTool(runs, {"--store", store, "show", "1"}, env).out.contains("source output: off"));
        tool = runTool(runs, {"--store", store, "publish"}, env);
        QCOMPARE(tool.out, QString("Published 1 run to the lab store at 127.0.0.1:%1.\n")
                               .arg(server_.port())
                               .toUtf8());
        QVERIFY(runTool(runs, {"--lab", "list"}, env).out.contains("IV bench A"));

        std::vector<std::unique_ptr<RunDatabase>> benches;
        for (int i = 0; i < 4; ++i) {
            benches.push_back(localStore(20000));
            QVERIFY(benches.back());
        }
        const QByteArray before = psql("SELECT count(*) FROM points");
        std::vector<std::thread> publishers;
        std::vector<PublishResult> results(benches.size());
        for (std::size_t i = 0; i < benches.size(); ++i)
            publishers.emplace_back([&, i, path = benches[i]->path()] {
                RunDatabase own(path);
                if (own.open().isEmpty())
                    results[i] = LabStore(uri(i % 2 ? "bench_a" : "bench_b")).publish(own);
            });
        for (std::size_t i = 0; i < benches.size(); ++i) {
            publishers[i].join();
            QCOMPARE(results[i].problem, QString());
            QCOMPARE(results[i].published, 1);
        }
        QCOMPARE(psql("SELECT count(*) FROM points").trimmed().toInt() - before.trimmed().toInt(),
                 80000);
    }

    // A server that stops answering mid-run, its network still up (its process stopped):
    // the statement waiting is cut off at the stated limit, the run waits whole, and goes
    // up once the server answers again.
    void aSilentServerIsCutOff()
    {
        auto local = localStore(1000);
        QVERIFY(local);
        LabStore lab(uri("bench_a"));
        QCOMPARE(lab.open(), QString());
        const QByteArray pid =
            psql("SELECT pid FROM pg_stat_activity WHERE usename = 'bench_a' AND state = 'idle'")
                .trimmed();
        QVERIFY2(!pid.isEmpty() && !pid.contains('\n'), pid);
        QCOMPARE(::kill(pid.toInt(), SIGSTOP), 0);
        QElapsedTimer clock;
        clock.start();
        const PublishResult result = lab.publish(*local);
        const qint64 waited = clock.elapsed();
        ::kill(pid.toInt(), SIGCONT);
        QVERIFY2(result.problem.contains(": the server did not answer within 17 s, so the "
                                         "connection was ended: "),
                 qPrintable(result.problem));
        QCOMPARE(result.published, 0);
        QCOMPARE(result.waiting, 1);
        QVERIFY2(waited >= labAnswerLimitMs && waited < labAnswerLimitMs + 5000,
                 qPrintable(QString::number(waited)));
        const QString uuid = local->load(1)->uuid;
        QCOMPARE(psql(QString("SELECT count(*) FROM runs WHERE uuid = '%1'").arg(uuid).toUtf8()),
                 "0\n");
        QCOMPARE(LabStore(uri("bench_a")).publish(*local).published, 1);
    }

    // kestrel-runs --lab watch says each run published until the server goes or its
    // reader closes the pipe; --lab list --json gives back what the lab lists.
    void watchAndListForAnotherProgram()
    {
        writeFile(server_.filePath("viewer/Kestrel/Kestrel.conf"),
                  "[lab]\nuri=" + uri("kestrel_viewer").uri.toUtf8() + '\n');
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", server_.filePath("viewer"));
        QProcess watchers[2];
        for (QProcess& watch : watchers) {
            watch.setProcessEnvironment(env);
            watch.start(kestrelToolPath("kestrel-runs"), {"--lab", "watch"});
            QVERIFY2(watch.waitForReadyRead(10000), watch.readAllStandardError());
            QCOMPARE(watch.readLine(), "listening\n");
        }
        auto local = localStore(5, "from bench b");
        QVERIFY(local);
        QCOMPARE(LabStore(uri("bench_b")).publish(*local).published, 1);
        for (QProcess& watch : watchers) {
            QTRY_VERIFY(watch.canReadLine());
            QCOMPARE(watch.readLine(), "published\n");
        }
        watchers[0].closeWriteChannel();
        QVERIFY(watchers[0].waitForFinished(5000));
        QCOMPARE(watchers[0].exitCode(), 0);

        const ToolRun listed = runTool(kestrelToolPath("kestrel-runs"), {"--lab", "list", "--json"},
                                       {"XDG_CONFIG_HOME=" + server_.filePath("viewer")});
        const auto runs = LabStore(uri("kestrel_viewer")).list();
        QVERIFY(runs && !runs->empty());
        const QList<QByteArray> lines = listed.out.trimmed().split('\n');
        QCOMPARE(lines.size(), qsizetype(runs->size()));
        for (std::size_t i = 0; i < runs->size(); ++i) {
            const std::optional<LabRun> read = labRunFromLine(lines[qsizetype(i)]);
            QVERIFY2(read, lines[qsizetype(i)]);
            const StoredRun &want = (*runs)[i].stored, &got = read->stored;
            QCOMPARE(got.uuid, want.uuid);
            QCOMPARE(got.bench, want.bench);
            QCOMPARE(got.note, want.note);
            QCOMPARE(got.pointCount, want.pointCount);
            QCOMPARE(got.run.started, want.run.started);
            QCOMPARE(got.run.outcome, want.run.outcome);
            QCOMPARE(got.run.settings.plan.steps, want.run.settings.plan.steps);
            QCOMPARE(got.run.settings.step.has_value(), want.run.settings.step.has_value());
        }
        QVERIFY(lines.constFirst().contains("\"note\":\"from bench b\""));

        // The server gone: the watcher says so and ends, in a few seconds.
        QVERIFY(!ctl("stop", "immediate").startsWith("failed"));
        QVERIFY(watchers[1].waitForFinished(3 * labWatchAskMs + 5000));
        QVERIFY(!ctl("start").startsWith("failed"));
        QCOMPARE(watchers[1].exitCode(), 1);
        const QByteArray said = watchers[1].readAllStandardError();
        QVERIFY2(said.contains(QString("kestrel-runs: the lab store at 127.0.0.1:%1: the "
                                       "connection to the server was lost\n")
                                   .arg(server_.port())
                                   .toUtf8()),
                 said);
    }
};

QTEST_GUILESS_MAIN(LabTest)
#include "tst_labstore.moc"
