// A Java program using the token through java2ebx: it lists the token's
// certificates, signs a text with the first and checks the refusals.
//   java -Djava.library.path=DIR Essai MODULE PIN
public class Essai {
    public static void main(String[] args) {
        java2ebx e = new java2ebx();
        System.out.println("init " + e.EBXEnumCertifInit(args[0]));
        StringBuffer cle = new StringBuffer(), nom = new StringBuffer();
        System.out.println("null " + e.EBXEnumCertifNext(null, nom));
        int r = e.EBXEnumCertifNext(cle, nom);
        System.out.println("next " + r + " " + cle + " " + nom);
        System.out.println("end " + e.EBXEnumCertifNext(new StringBuffer(), new StringBuffer()));
        System.out.println("done " + e.EBXEnumCertifDone());
        byte[] donnees = "ab\r\ncd".getBytes();
        byte[] sig = new byte[256];
        System.out.println("sign " + e.EBXSign(args[0], args[1], cle.toString(), donnees, sig));
        StringBuilder h = new StringBuilder();
        for (byte b : sig) h.append(String.format("%02x", b));
        System.out.println("signature " + h);
        System.out.println("short " + e.EBXSign(args[0], args[1], cle.toString(), donnees, new byte[255]) + " "
                           + e.EBXGetLastError());
    }
}
