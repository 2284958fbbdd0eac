// QTest's main for the longest window test programs, which CTest runs as several shards side
// by side (mad_ui_test(... SHARDS n)): with MAD_TEST_SHARDS=n and MAD_TEST_SHARD=i in the
// environment, the program runs every n-th of its test functions from the i-th (as
// GoogleTest's sharding deals them out), initTestCase and cleanupTestCase in each shard.
// Without them it is QTEST_MAIN.
#pragma once

#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <QTest>

namespace morvane::test {

inline int ExecShard(QObject& test, int argc, char** argv) {
    bool totalOk = false;
    bool indexOk = false;
    const int total = qEnvironmentVariableIntValue("MAD_TEST_SHARDS", &totalOk);
    const int index = qEnvironmentVariableIntValue("MAD_TEST_SHARD", &indexOk);
    if (!totalOk || !indexOk || total < 2 || index < 0 || index >= total)
        return QTest::qExec(&test, argc, argv);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QMetaObject* meta = test.metaObject();
    int dealt = 0;
    int mine = 0;
    for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
        const QMetaMethod method = meta->method(m);
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
            method.parameterCount() != 0)
            continue;
        const QByteArray name = method.name();
        if (name == "initTestCase" || name == "cleanupTestCase" || name == "init" ||
            name == "cleanup" || name.endsWith("_data"))
            continue;
        if (dealt++ % total == index) {
            arguments << QString::fromLatin1(name);
            ++mine;
        }
    }
    // QTest runs every function when none is named: a shard dealt none has nothing to do.
    if (mine == 0)
        return 0;
    return QTest::qExec(&test, arguments);
}

}  // namespace morvane::test

#define MAD_QTEST_MAIN(TestObject)                                          \
    int main(int argc, char* argv[]) {                                      \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>(); \
        QTEST_MAIN_SETUP()                                                  \
        TestObject tc;                                                      \
        QTEST_SET_MAIN_SOURCE_PATH                                          \
        return morvane::test::ExecShard(tc, argc, argv);                    \
    }
